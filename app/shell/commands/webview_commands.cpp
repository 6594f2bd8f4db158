// What the page may ask about web views, and the developer tools.
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/commands/shell_command.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {

// None of these handlers reads its arguments: all but webview:get_all answer for the calling
// window alone.
std::vector<ShellCommand> webview_commands() {
  using json = nlohmann::ordered_json;
  return {
      {"webview:get_all",
       [](CallContext& call, const nlohmann::json&) -> ShellResult {
         json views = json::array();
         // Each window is reported as one web view, so the same label fills both fields: a window
         // "main" gives {"label": "main", "windowLabel": "main"}.
         for (const auto* window : call.shell.windows())
           views.push_back({{"label", window->label().toStdString()}, {"windowLabel", window->label().toStdString()}});
         return views;
       }},
      {"webview:position",
       [](CallContext& call, const nlohmann::json&) -> ShellResult {
         // QWidget::pos is relative to the parent widget, not to the screen; window:inner_position
         // gives the screen position.
         const QPoint p = call.window.view()->pos();
         return json{{"x", p.x()}, {"y", p.y()}};
       }},
      {"webview:size",
       [](CallContext& call, const nlohmann::json&) -> ShellResult {
         // Qt's device-independent pixels, not physical ones.
         const QSize s = call.window.view()->size();
         return json{{"width", s.width()}, {"height", s.height()}};
       }},
      {"webview:toggle_devtools",
       [](CallContext& call, const nlohmann::json&) -> ShellResult {
         call.window.toggle_devtools();
         return nullptr;
       }},
  };
}

}  // namespace shell
