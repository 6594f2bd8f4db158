// What the page may ask about windows. Apart from the maximize toggle nothing here changes one.
#include <QApplication>
#include <QCursor>
#include <QPalette>
#include <QScreen>
#include <QWebEngineView>
#include <QWindow>

#include "shell/commands/shell_command.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

using json = nlohmann::ordered_json;

json point(QPoint p) { return {{"x", p.x()}, {"y", p.y()}}; }
json size(QSize s) { return {{"width", s.width()}, {"height", s.height()}}; }

// Answers JSON null for a null screen, so callers can pass on what Qt returned without checking
// it. Position and size are the screen's full geometry, with panels and docks included.
json monitor(const QScreen* screen) {
  if (!screen) return nullptr;
  return {{"name", screen->name().toStdString()},
          {"position", point(screen->geometry().topLeft())},
          {"size", size(screen->geometry().size())},
          {"scaleFactor", screen->devicePixelRatio()}};
}

// The window a query is about: "label" when given, else the caller's own.
std::expected<BrowserWindow*, std::string> target(CallContext& call, const nlohmann::json& args) {
  // Arguments that are not an object, a missing label and a null label all mean the caller's own
  // window. Checking is_null after contains keeps the const index valid.
  if (!args.is_object() || !args.contains("label") || args["label"].is_null()) return &call.window;
  auto label = string_arg(args, "label");
  if (!label) return std::unexpected(label.error());
  auto* window = call.shell.window(QString::fromStdString(*label));
  // An unknown label is an error and does not fall back to the caller, so a query never answers
  // for the wrong window.
  if (!window) return std::unexpected("window not found: " + *label);
  return window;
}

// Wraps a function of one window into a command. The window is resolved first, and `q` runs only
// with one that was found; as `q` returns plain JSON, the only error the command can give is that
// of target.
template <typename Query>
ShellCommand query(std::string_view name, Query q) {
  return {name, [q](CallContext& call, const nlohmann::json& args) -> ShellResult {
            auto window = target(call, args);
            if (!window) return std::unexpected(window.error());
            return q(**window);
          }};
}

// A title-bar button the window offers: on by default, off when the flags customise it away.
bool has_button(const QWidget& w, Qt::WindowType hint) {
  // Without CustomizeWindowHint the individual hints are not consulted and the answer is true.
  // With it, each button needs its own flag: a window that has the customise and close hints is
  // closable but neither maximizable nor minimizable.
  const auto flags = w.windowFlags();
  return !flags.testFlag(Qt::CustomizeWindowHint) || flags.testFlag(hint);
}

}  // namespace

std::vector<ShellCommand> window_commands() {
  using W = BrowserWindow;
  // The theme is judged by the window's background, whose lightness runs from 0 to 255: 40 is
  // "dark", 128 already "light". The inner position maps the view's place in the window to the
  // screen, while the outer values come from the frame, title bar included. A window counts as
  // resizable unless its minimum and maximum size are equal.
  return {
      query("window:title", [](W& w) -> json { return w.windowTitle().toStdString(); }),
      query("window:theme", [](W& w) -> json { return w.palette().color(QPalette::Window).lightness() < 128 ? "dark" : "light"; }),
      query("window:scale_factor", [](W& w) -> json { return w.devicePixelRatioF(); }),
      query("window:inner_position", [](W& w) -> json { return point(w.mapToGlobal(w.view()->pos())); }),
      query("window:outer_position", [](W& w) -> json { return point(w.frameGeometry().topLeft()); }),
      query("window:inner_size", [](W& w) -> json { return size(w.view()->size()); }),
      query("window:outer_size", [](W& w) -> json { return size(w.frameGeometry().size()); }),
      query("window:cursor_position", [](W&) -> json { return point(QCursor::pos()); }),
      query("window:current_monitor", [](W& w) -> json { return monitor(w.screen()); }),
      query("window:primary_monitor", [](W&) -> json { return monitor(QGuiApplication::primaryScreen()); }),
      query("window:available_monitors",
            [](W&) -> json {
              // Started as an array so that no screens gives [] and not null.
              json all = json::array();
              for (const auto* screen : QGuiApplication::screens()) all.push_back(monitor(screen));
              return all;
            }),
      {"window:monitor_from_point",
       [](CallContext&, const nlohmann::json& args) -> ShellResult {
         // x is checked before y, so when both are bad the page hears about x.
         auto x = number_arg(args, "x");
         if (!x) return std::unexpected(x.error());
         auto y = number_arg(args, "y");
         if (!y) return std::unexpected(y.error());
         // The casts cut towards zero: 100.9 becomes 100 and -0.5 becomes 0. A point outside every
         // screen makes screenAt return null, which monitor turns into JSON null.
         return monitor(QGuiApplication::screenAt(QPoint(static_cast<int>(*x), static_cast<int>(*y))));
       }},
      query("window:is_visible", [](W& w) -> json { return w.isVisible(); }),
      query("window:is_focused", [](W& w) -> json { return w.isActiveWindow(); }),
      query("window:is_enabled", [](W& w) -> json { return w.isEnabled(); }),
      query("window:is_decorated", [](W& w) -> json { return !w.windowFlags().testFlag(Qt::FramelessWindowHint); }),
      query("window:is_resizable", [](W& w) -> json { return w.minimumSize() != w.maximumSize(); }),
      query("window:is_closable", [](W& w) -> json { return has_button(w, Qt::WindowCloseButtonHint); }),
      query("window:is_maximizable", [](W& w) -> json { return has_button(w, Qt::WindowMaximizeButtonHint); }),
      query("window:is_minimizable", [](W& w) -> json { return has_button(w, Qt::WindowMinimizeButtonHint); }),
      query("window:is_maximized", [](W& w) -> json { return w.isMaximized(); }),
      query("window:is_minimized", [](W& w) -> json { return w.isMinimized(); }),
      query("window:is_fullscreen", [](W& w) -> json { return w.isFullScreen(); }),
      query("window:is_always_on_top", [](W& w) -> json { return w.windowFlags().testFlag(Qt::WindowStaysOnTopHint); }),
      {"window:get_all_windows",
       [](CallContext& call, const nlohmann::json&) -> ShellResult {
         // Labels only, as an array even when empty; each can be passed back as "label" to the
         // queries here.
         json labels = json::array();
         for (const auto* window : call.shell.windows()) labels.push_back(window->label().toStdString());
         return labels;
       }},
      // Mobile platforms only.
      query("window:activity_name", [](W&) -> json { return nullptr; }),
      query("window:scene_identifier", [](W&) -> json { return nullptr; }),
      query("window:toggle_maximize",
            [](W& w) -> json {
              // Decided by the state at the time of the call: a maximized window goes back to
              // normal, any other is maximized. As this goes through query, it can also act on
              // another window by label.
              w.isMaximized() ? w.showNormal() : w.showMaximized();
              return nullptr;
            }),
  };
}

}  // namespace shell
