#include "tray.h"

#include <cstdio>
#include <string>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "capture/capture_control.h"
#include "desktop_notifications.h"
#include "menu_items.h"
#include "qt_app_handle.h"
#include "scratchpad.h"
#include "quit.h"
#include "shell.h"

namespace shell::tray {

using meeting_capture::CaptureStatus;

QString status_label(CaptureStatus status) {
  switch (status) {
    case CaptureStatus::Idle: return QStringLiteral("Status: Leerlauf");
    case CaptureStatus::Starting: return QStringLiteral("Status: Aufnahme startet");
    case CaptureStatus::Recording: return QStringLiteral("Status: Aufnahme läuft");
    case CaptureStatus::Finalizing: return QStringLiteral("Status: Mitschrift wird abgeschlossen");
    case CaptureStatus::Error: return QStringLiteral("Status: Fehler");
  }
  return {};
}

QString toggle_label(CaptureStatus status) {
  switch (status) {
    case CaptureStatus::Starting: return QStringLiteral("Aufnahme startet...");
    case CaptureStatus::Recording: return QStringLiteral("Aufnahme stoppen");
    case CaptureStatus::Finalizing: return QStringLiteral("Mitschrift wird abgeschlossen...");
    case CaptureStatus::Idle:
    case CaptureStatus::Error: return QStringLiteral("Aufnahme starten");
  }
  return {};
}

bool toggle_enabled(CaptureStatus status) {
  return status != CaptureStatus::Starting && status != CaptureStatus::Finalizing;
}

std::expected<void, std::string> setup(Shell& shell) {
  // A context menu has no parent widget; it lives as long as the shell.
  auto* menu = new QMenu();
  QObject::connect(&shell, &QObject::destroyed, [menu] { delete menu; });
  auto* status = menu_items::normal(menu, "tray-status", status_label(CaptureStatus::Idle), false);
  menu->addSeparator();
  auto* toggle = menu_items::normal(menu, "tray-toggle-capture", toggle_label(CaptureStatus::Idle), true);
  menu_items::normal(menu, "tray-open-scratchpad", QStringLiteral("Scratchpad öffnen"), true);
  menu->addSeparator();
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
  if (!shell.tray_items) return;
  if (auto* status = shell.tray_items->status.data()) status->setText(status_label(state.status));
  if (auto* toggle = shell.tray_items->toggle.data()) {
    toggle->setText(toggle_label(state.status));
    toggle->setEnabled(toggle_enabled(state.status));
  }
}

namespace {

// A start the user asked for and did not get (no consent, no model): the page may not be open to
// say why.
void tell_refusal(Shell& shell, const std::string& message) {
  std::fprintf(stderr, "[capture] not started: %s\n", message.c_str());
  if (auto* notifications = shell.notifications())
    notifications->show(QStringLiteral("Mitschrift nicht gestartet"), QString::fromStdString(message),
                        QStringLiteral("Scratchpad öffnen"), [&shell] { (void)scratchpad::open(shell); });
}

}  // namespace

void handle_toggle(Shell& shell) {
  auto manager = shell.capture_manager();
  CaptureStatus status;
  {
    auto record = manager->lock();
    if (!record) {
      qWarning("%s", app::kPoisoned);
      return;
    }
    status = (*record)->status;
  }
  switch (status) {
    case CaptureStatus::Starting:
    case CaptureStatus::Finalizing: return;
    case CaptureStatus::Recording: (void)app::stop_capture(*shell.handle(), *manager); return;
    case CaptureStatus::Idle:
    case CaptureStatus::Error:
      shell.runtime().start([handle = shell.handle(), manager] {
        if (const auto started = app::start_capture(*handle, *manager, std::nullopt); !started)
          handle->post([message = started.error()](Shell& shell) { tell_refusal(shell, message); });
      });
      return;
  }
}

void handle_menu_event(Shell& shell, const QString& id) {
  if (id == "tray-toggle-capture") handle_toggle(shell);
  else if (id == "tray-open-scratchpad") (void)scratchpad::open(shell);
}

}  // namespace shell::tray
