/*
 * Builds the tray icon with its menu and keeps two of the menu's items current. setup() leaves the
 * status line and the toggle in shell.tray_items, which update() then rewrites from a capture
 * snapshot; before setup() it does nothing. Clicks arrive through the menu's triggered signal at
 * handle_menu_event(), which tells the items apart by object name.
 */
#include "shell/desktop/tray.h"

#include <string>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/desktop/capture_labels.h"
#include "shell/desktop/menu_items.h"
#include "shell/desktop/scratchpad.h"
#include "shell/shell.h"

namespace shell::tray {

using meeting_capture::CaptureStatus;

std::expected<void, std::string> setup(Shell& shell) {
  // A context menu has no parent widget; it lives as long as the shell.
  auto* menu = new QMenu();
  // setContextMenu() takes no ownership, so the menu is deleted here.
  QObject::connect(&shell, &QObject::destroyed, [menu] { delete menu; });
  // Disabled, as it is a line to read and not to click.
  auto* status = menu_items::normal(menu, "tray-status", capture_status_label(CaptureStatus::Idle), false);
  menu->addSeparator();
  auto* toggle = menu_items::normal(menu, "tray-toggle-capture", capture_toggle_label(CaptureStatus::Idle), true);
  menu_items::normal(menu, "tray-open-scratchpad", QStringLiteral("Scratchpad öffnen"), true);
  menu->addSeparator();
  // This item gets no id: it reaches the quit sequence by its own connection, and
  // handle_menu_event() passes over it.
  menu_items::quit(menu, QStringLiteral("Brevora beenden"), shell.quit());
  QObject::connect(menu, &QMenu::triggered, &shell, [&shell](QAction* action) { handle_menu_event(shell, action->objectName()); });
  shell.tray_items = StatusItems{status, toggle};

  auto* icon = new QSystemTrayIcon(&shell);
  icon->setObjectName(kTrayId);
  icon->setToolTip(QStringLiteral("Brevora"));
  if (!QApplication::windowIcon().isNull()) icon->setIcon(QApplication::windowIcon());
  icon->setContextMenu(menu);
  icon->show();
  return {};
}

void update(Shell& shell, const app::CaptureStateDto& state) {
  if (shell.tray_items)
    show_capture_status(*shell.tray_items, state.status, capture_toggle_label(state.status),
                        capture_toggle_enabled(state.status));
}

void handle_menu_event(Shell& shell, const QString& id) {
  if (id == "tray-toggle-capture") shell.toggle_capture();
  else if (id == "tray-open-scratchpad") (void)scratchpad::open(shell);
}

}  // namespace shell::tray
