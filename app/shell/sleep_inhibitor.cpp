/*
 * Turns capture statuses into one sleep inhibition over D-Bus. follow maps a status to hold or
 * release; hold tries the desktop portal on the session bus and then logind on the system bus, and
 * records success in held_. What has to be given back differs: a request path for the portal, an
 * open descriptor for logind. The calls block the calling thread, for up to kCallTimeoutMs each.
 */
#include "sleep_inhibitor.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QVariantMap>

namespace shell {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInhibit = "org.freedesktop.portal.Inhibit";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
// The portal's flags: suspend (4) and idle (8).
constexpr uint kSuspendAndIdle = 4 | 8;
constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// A portal or logind that does not answer in this time is taken as absent.
constexpr int kCallTimeoutMs = 2000;

// Connections of their own, named per instance: the bus an earlier one was made for may be gone.
QDBusConnection connect_to(const QString& address, const char* kind) {
  // Qt returns the existing connection when a name is reused, so the counter gives each connection
  // its own name.
  static std::atomic<int> count = 0;
  return QDBusConnection::connectToBus(address, QStringLiteral("brevora-inhibit-%1-%2").arg(kind).arg(++count));
}

// The environment wins; otherwise the address is the usual socket of the system bus.
QString system_bus_address() {
  const auto address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
  return address.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : address;
}

}  // namespace

SleepInhibitor::SleepInhibitor()
    : session_(connect_to(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "session")),
      system_(connect_to(system_bus_address(), "system")) {}

// release comes first because closing a portal request still needs the session connection.
SleepInhibitor::~SleepInhibitor() {
  release();
  QDBusConnection::disconnectFromBus(session_.name());
  QDBusConnection::disconnectFromBus(system_.name());
}

// Finalizing still counts as busy, so the machine stays awake until the meeting is finished.
void SleepInhibitor::follow(meeting_capture::CaptureStatus status) {
  switch (status) {
    case meeting_capture::CaptureStatus::Recording:
    case meeting_capture::CaptureStatus::Finalizing: return hold();
    case meeting_capture::CaptureStatus::Idle:
    case meeting_capture::CaptureStatus::Error: return release();
    // Starting changes nothing: an inhibition is neither taken before recording begins nor dropped
    // if one is held.
    case meeting_capture::CaptureStatus::Starting: return;
  }
}

// Repeated calls while held do nothing, so Recording followed by Finalizing takes a single
// inhibition. After a failure held_ stays false and the next call tries both ways again. With
// neither service answering, that can take 2000 + 2000 ms.
void SleepInhibitor::hold() {
  if (held_) return;
  const auto portal = inhibit_through_portal();
  // logind is asked only if the portal failed; otherwise the portal's success is copied. Reaching
  // the log line below therefore means that both hold an error.
  const auto logind = portal ? portal : inhibit_through_logind();
  held_ = logind.has_value();
  if (held_) return;
  std::fprintf(stderr, "[inhibit] the machine may sleep during this recording: desktop portal: %s; logind: %s\n",
               qPrintable(portal.error()), qPrintable(logind.error()));
}

std::expected<void, QString> SleepInhibitor::inhibit_through_portal() {
  if (!session_.isConnected()) return std::unexpected(QStringLiteral("no session bus"));
  auto call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"));
  // The first argument is the parent window's identifier, left empty because no window is tied to
  // the request.
  call << QString() << kSuspendAndIdle << QVariantMap{{QStringLiteral("reason"), QString::fromUtf8(kReason)}};
  const QDBusReply<QDBusObjectPath> reply = session_.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) return std::unexpected(reply.error().message());
  // This path names the request object, and release needs it to call Close.
  portal_request_ = reply.value().path();
  std::fprintf(stderr, "[inhibit] the desktop portal keeps the machine awake while recording\n");
  return {};
}

std::expected<void, QString> SleepInhibitor::inhibit_through_logind() {
  if (!system_.isConnected()) return std::unexpected(QStringLiteral("no system bus"));
  auto call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
  // "block" forbids sleep and idle actions for as long as the lock is held, where logind's "delay"
  // mode would merely postpone sleep.
  call << QStringLiteral("sleep:idle") << QStringLiteral("Brevora") << QString::fromUtf8(kReason) << QStringLiteral("block");
  const QDBusReply<QDBusUnixFileDescriptor> reply = system_.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) return std::unexpected(reply.error().message());
  // A reply of the right type can still carry an unusable descriptor, which would hold nothing.
  if (!reply.value().isValid()) return std::unexpected(QStringLiteral("no descriptor"));
  // Kept in a member because the lock lasts only while a descriptor for it is open; the local
  // reply is gone on return.
  lock_ = reply.value();
  std::fprintf(stderr, "[inhibit] logind keeps the machine awake while recording\n");
  return {};
}

// Clearing held_ first makes a repeated call harmless, for example the destructor's after Idle has
// already released.
void SleepInhibitor::release() {
  if (!std::exchange(held_, false)) return;
  if (const auto request = std::exchange(portal_request_, std::nullopt)) {
    // Waited for: at quit the process ends right after.
    const auto close = QDBusMessage::createMethodCall(kPortalService, *request, kPortalRequest, QStringLiteral("Close"));
    if (const auto answer = session_.call(close, QDBus::Block, kCallTimeoutMs); answer.type() == QDBusMessage::ErrorMessage)
      std::fprintf(stderr, "[inhibit] desktop portal: %s\n", qPrintable(answer.errorMessage()));
  }
  lock_.reset();  // closes logind's descriptor
}

}  // namespace shell
