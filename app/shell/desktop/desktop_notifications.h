// Desktop notifications through the freedesktop notification service of the session bus, each
// with one action (also its default: a click on the notification takes it). Without a service
// the tray's own message stands in, and clicking it takes the action.
#pragma once

#include <functional>
#include <map>

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace shell {

class Shell;

class DesktopNotifications final : public QObject {
  Q_OBJECT

 public:
  // The session bus of DBUS_SESSION_BUS_ADDRESS as it is now.
  explicit DesktopNotifications(Shell& shell);
  ~DesktopNotifications() override;

  // `act` runs on this thread when the user takes the action labelled `action_label`.
  void show(const QString& summary, const QString& body, const QString& action_label, std::function<void()> act);

 private Q_SLOTS:
  void on_action_invoked(uint id, const QString& action);
  void on_closed(uint id, uint reason);

 private:
  void show_in_tray(const QString& summary, const QString& body, std::function<void()> act);

  Shell& shell_;
  const QString connection_name_;
  QDBusConnection bus_;
  std::map<uint, std::function<void()>> actions_;  // by the service's notification id
  std::function<void()> tray_action_;
};

}  // namespace shell
