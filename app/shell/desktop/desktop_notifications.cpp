/*
 * Shows desktop notifications over D-Bus and runs a callback when the user responds to one. show
 * sends the request asynchronously; the server's reply brings the id under which the callback
 * waits in actions_ until the notification is invoked or closed. Without a bus connection, or when
 * the call fails, the message goes through the tray icon, which has room for one callback only.
 */
#include "shell/desktop/desktop_notifications.h"

#include <atomic>
#include <cstdio>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>

#include "shell/desktop/tray.h"
#include "shell/shell.h"
#include "shell/shell_config.h"

namespace shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A connection of its own per instance: the bus it was made for may be gone by the next.
QString next_connection_name() {
  static std::atomic<int> count = 0;
  // Starts at 1 and never repeats within the process, so no instance picks up another's connection
  // by name.
  return QStringLiteral("brevora-notifications-%1").arg(++count);
}

}  // namespace

DesktopNotifications::DesktopNotifications(Shell& shell)
    : shell_(shell),
      connection_name_(next_connection_name()),
      // By its address: libdbus reads the session bus's address once per process.
      bus_(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), connection_name_)) {
  // Without a bus no signals are subscribed, and show goes straight to the tray.
  if (!bus_.isConnected()) return;
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(on_action_invoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(on_closed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() { QDBusConnection::disconnectFromBus(connection_name_); }

void DesktopNotifications::show(const QString& summary, const QString& body, const QString& action_label,
                                std::function<void()> act) {
  if (!bus_.isConnected()) return show_in_tray(summary, body, std::move(act));
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The 0 asks for a new notification instead of replacing one, and the -1 leaves the display time
  // to the server. "default" stands for a click on the notification itself and "act" for its
  // button; both lead to the same callback.
  call << QString::fromUtf8(kProductName) << uint(0) << QString::fromUtf8(kIdentifier) << summary << body
       << QStringList{QStringLiteral("default"), action_label, QStringLiteral("act"), action_label} << QVariantMap()
       << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, summary, body, act = std::move(act)]() mutable {
            watcher->deleteLater();
            const QDBusPendingReply<uint> reply = *watcher;
            // `act` is moved once on either path, which is why the lambda is mutable.
            if (reply.isError()) return show_in_tray(summary, body, std::move(act));
            actions_[reply.value()] = std::move(act);
          });
}

void DesktopNotifications::on_action_invoked(uint id, const QString&) {
  const auto it = actions_.find(id);
  if (it == actions_.end()) return;
  // Taken out and erased before the call, so the callback can show another notification without
  // disturbing this entry, and a later close signal for the id finds nothing.
  auto act = std::move(it->second);
  actions_.erase(it);
  act();
}

// Dismissed or expired: the callback is dropped without being run.
void DesktopNotifications::on_closed(uint id, uint) { actions_.erase(id); }

void DesktopNotifications::show_in_tray(const QString& summary, const QString& body, std::function<void()> act) {
  auto* icon = shell_.findChild<QSystemTrayIcon*>(tray::kTrayId);
  // With no tray icon either, the message is dropped and `act` is never called.
  if (icon == nullptr) return;
  tray_action_ = std::move(act);
  // Removes the connection of the previous message; otherwise they would pile up with each call.
  // The newer callback has already replaced the older one, and exchange empties the slot so a
  // second click does nothing.
  disconnect(icon, &QSystemTrayIcon::messageClicked, this, nullptr);
  connect(icon, &QSystemTrayIcon::messageClicked, this, [this] {
    if (auto act = std::exchange(tray_action_, nullptr)) act();
  });
  icon->showMessage(summary, body);
}

}  // namespace shell
