/*
 * Builds one set of menus for the whole application and hangs it into the menu bar of each window.
 * build_app_menu has to run first: it fills shell.app_menus, which install_menu_bar reads, and
 * shell.menu_items, without which update_notetaker_menu does nothing. A chosen item travels
 * through its menu's triggered signal to handle_app_menu_event, which picks the action by the
 * item's object name. The standard items act through connections of their own on whichever window
 * is active at that moment.
 */
#include "shell/desktop/app_menu.h"

#include <chrono>
#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "capture/kept_audio.h"
#include "shell/desktop/browsing_data.h"
#include "shell/desktop/capture_labels.h"
#include "shell/desktop/menu_items.h"
#include "shell/desktop/scratchpad.h"
#include "shell/life/quit.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

using meeting_capture::CaptureStatus;

// Null when no window of the application is active, and also when the active one is of another
// kind, such as the About box.
BrowserWindow* active_browser_window() { return qobject_cast<BrowserWindow*>(QApplication::activeWindow()); }

// An editing action of the focused window's web view.
void add_page_action(QMenu* menu, const QString& label, QWebEnginePage::WebAction web_action, QKeySequence::StandardKey key) {
  auto* action = menu->addAction(label);
  action->setShortcut(key);
  // The window is looked up when the item is chosen, not when the menu is built, because all
  // windows share the same actions.
  QObject::connect(action, &QAction::triggered, [web_action] {
    if (auto* window = active_browser_window()) window->view()->triggerPageAction(web_action);
  });
}

// Application-wide menus, as a desktop user expects them, ahead of the program's own.
std::vector<QMenu*> standard_menus() {
  // The menus have no parent, so the caller must take ownership of the pointers returned;
  // build_app_menu hands them to shell.app_menus.
  auto* file = new QMenu(QStringLiteral("&File"));
  QObject::connect(file->addAction(QStringLiteral("Close Window"), QKeySequence::Close), &QAction::triggered, [] {
    // Takes any active window, so a dialog in front is what gets closed.
    if (auto* window = QApplication::activeWindow()) window->close();
  });

  auto* edit = new QMenu(QStringLiteral("&Edit"));
  add_page_action(edit, QStringLiteral("Undo"), QWebEnginePage::Undo, QKeySequence::Undo);
  add_page_action(edit, QStringLiteral("Redo"), QWebEnginePage::Redo, QKeySequence::Redo);
  edit->addSeparator();
  add_page_action(edit, QStringLiteral("Cut"), QWebEnginePage::Cut, QKeySequence::Cut);
  add_page_action(edit, QStringLiteral("Copy"), QWebEnginePage::Copy, QKeySequence::Copy);
  add_page_action(edit, QStringLiteral("Paste"), QWebEnginePage::Paste, QKeySequence::Paste);
  add_page_action(edit, QStringLiteral("Select All"), QWebEnginePage::SelectAll, QKeySequence::SelectAll);

  auto* view = new QMenu(QStringLiteral("&View"));
  QObject::connect(view->addAction(QStringLiteral("Toggle Full Screen"), QKeySequence::FullScreen), &QAction::triggered, [] {
    // The exclusive or flips the full-screen bit alone: a maximized window that goes full screen
    // is maximized again on the way back.
    if (auto* window = QApplication::activeWindow()) window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
  });

  auto* window_menu = new QMenu(QStringLiteral("&Window"));
  QObject::connect(window_menu->addAction(QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M)), &QAction::triggered, [] {
    if (auto* window = QApplication::activeWindow()) window->showMinimized();
  });
  QObject::connect(window_menu->addAction(QStringLiteral("Zoom")), &QAction::triggered, [] {
    if (auto* window = QApplication::activeWindow()) window->isMaximized() ? window->showNormal() : window->showMaximized();
  });

  auto* help = new QMenu(QStringLiteral("&Help"));
  QObject::connect(help->addAction(QStringLiteral("About Brevora")), &QAction::triggered, [] {
    QMessageBox::about(QApplication::activeWindow(), QStringLiteral("About Brevora"),
                       QStringLiteral("%1\nVersion %2").arg(kProductName, kVersion));
  });
  return {file, edit, view, window_menu, help};
}

}  // namespace

// Differs from the tray in one case: during Finalizing the tray shows that the transcript is being
// completed, while this menu shows the Idle label, "Aufnahme starten".
QString menu_toggle_label(CaptureStatus status) {
  return status == CaptureStatus::Finalizing ? capture_toggle_label(CaptureStatus::Idle) : capture_toggle_label(status);
}

// Only Starting disables the item. During Finalizing it stays available, in line with the label
// above; capture_toggle_enabled refuses both.
bool menu_toggle_enabled(CaptureStatus status) { return status != CaptureStatus::Starting; }

std::expected<void, std::string> build_app_menu(Shell& shell) {
  auto* troubleshoot = new QMenu(QStringLiteral("Troubleshoot"));
  menu_items::normal(troubleshoot, "force-reload", QStringLiteral("Force Reload"), true, QKeySequence(Qt::CTRL | Qt::Key_R));
  menu_items::normal(troubleshoot, "logout", QStringLiteral("Log Out (Reset App)"), true,
                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));

  auto* notetaker = new QMenu(QStringLiteral("Notetaker"));
  // Created disabled: it is a line to read, not to choose.
  auto* status = menu_items::normal(notetaker, "notetaker-status", capture_status_label(CaptureStatus::Idle), false);
  notetaker->addSeparator();
  auto* toggle = menu_items::normal(notetaker, "notetaker-toggle-capture", menu_toggle_label(CaptureStatus::Idle), true);
  menu_items::normal(notetaker, "notetaker-open-scratchpad", QStringLiteral("Scratchpad öffnen"), true);
  // Kept beside the consent; BREVORA_KEEP_AUDIO, when set, decides instead and shows here.
  auto* keep = menu_items::normal(notetaker, "notetaker-keep-audio", QStringLiteral("Audio behalten"), true);
  keep->setCheckable(true);
  // setChecked does not emit triggered, so setting the initial state does not write the choice
  // back to disk.
  keep->setChecked(app::keep_audio(shell.app_data_dir()));
  notetaker->addSeparator();
  menu_items::quit(notetaker, QStringLiteral("Brevora beenden"), shell.quit());

  auto menus = standard_menus();
  menus.insert(menus.end(), {notetaker, troubleshoot});
  for (auto* menu : menus) {
    // Standard items pass through here as well, but they are given no object name in this code and
    // so match no id in the handler. The shell as context ends the connection when it is
    // destroyed.
    QObject::connect(menu, &QMenu::triggered, &shell, [&shell](QAction* action) { handle_app_menu_event(shell, action->objectName()); });
    // From here the shell owns the menu.
    shell.app_menus.emplace_back(menu);
  }
  // Must follow the loop above, because install_menu_bar takes its menus from shell.app_menus.
  for (auto* window : shell.windows()) install_menu_bar(shell, *window);
  // Kept so later status changes can reach the two items; this is what switches
  // update_notetaker_menu on.
  shell.menu_items = StatusItems{status, toggle};
  return {};
}

// Each window gets a bar of its own, but the bars share the same QMenu objects, so a changed label
// or check mark shows in all windows. addMenu leaves the menus with the shell; the bar belongs to
// the window. With a bar 24 high, a visible window of 800 by 600 becomes 800 by 624.
void install_menu_bar(Shell& shell, BrowserWindow& window) {
  auto* bar = new QMenuBar(&window);
  for (const auto& menu : shell.app_menus) bar->addMenu(menu.get());
  window.setMenuBar(bar);
  // A window already on screen grows by the bar, so its page keeps the size it had.
  if (window.isVisible()) window.resize(window.width(), window.height() + bar->sizeHint().height());
}

void update_notetaker_menu(Shell& shell, const app::CaptureStateDto& state) {
  // A status that arrives before the menus are built is dropped.
  if (shell.menu_items)
    show_capture_status(*shell.menu_items, state.status, menu_toggle_label(state.status), menu_toggle_enabled(state.status));
}

// Ids not listed are ignored, which the standard items and the status line rely on.
void handle_app_menu_event(Shell& shell, const QString& id) {
  if (id == "notetaker-toggle-capture") shell.toggle_capture();
  else if (id == "notetaker-open-scratchpad") (void)scratchpad::open(shell);
  else if (id == "notetaker-keep-audio") store_keep_audio_choice(shell);
  else if (id == "force-reload") force_reload(shell);
  else if (id == "logout") log_out(shell);
}

void store_keep_audio_choice(Shell& shell) {
  // Stays false if the item is not found. Otherwise the check mark is the source: Qt has already
  // flipped it when triggered arrives, so this reads the new choice.
  bool keep = false;
  for (const auto& menu : shell.app_menus)
    if (auto* item = menu->findChild<QAction*>(QStringLiteral("notetaker-keep-audio"))) keep = item->isChecked();
  // A failed write is only reported on stderr; the check mark keeps the state the user gave it.
  if (auto stored = app::store_keep_audio(shell.app_data_dir(), keep); !stored)
    std::fprintf(stderr, "[menu] %s\n", stored.error().c_str());
}

void force_reload(Shell& shell) {
  auto* main = shell.window(kMainLabel);
  if (!main) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which is raised to 0.
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The changing number makes the address differ from the one loaded before, so it is not taken
  // for the same page.
  main->view()->load(QUrl(shell.origin() + "/?_reload=" + QString::number(ms)));
}

void log_out(Shell& shell) {
  auto* main = shell.window(kMainLabel);
  if (!main) return;
  // Clearing finishes later, and the window may be closed by then; the QPointer turns null in that
  // case and the login page is not loaded.
  QPointer<BrowserWindow> target(main);
  clear_browsing_data(shell, [target, login = QUrl(shell.origin() + "/login")] {
    if (target) target->view()->load(login);
  });
}

}  // namespace shell
