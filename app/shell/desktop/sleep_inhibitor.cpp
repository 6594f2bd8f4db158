#include "shell/desktop/sleep_inhibitor.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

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

// Connections of their own, named per instance: the bus an earlier one was made for may be gone.
QDBusConnection connect_to(const QString& address, const char* kind) {
  static std::atomic<int> count = 0;
  return QDBusConnection::connectToBus(address, QStringLiteral("brevora-inhibit-%1-%2").arg(kind).arg(++count));
}

QString system_bus_address() {
  const auto address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
  return address.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : address;
}

// Where the portal puts the request of this token: known before the call, so that its Response
// is heard and a late answer can still be undone.
QString request_path(const QDBusConnection& bus, const QString& token) {
  QString sender = bus.baseService();
  sender.remove(0, sender.startsWith(':') ? 1 : 0).replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

}  // namespace

SleepInhibitor::SleepInhibitor()
    : session_(connect_to(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "session")),
      system_(connect_to(system_bus_address(), "system")) {}

SleepInhibitor::~SleepInhibitor() {
  release(true);
  QDBusConnection::disconnectFromBus(session_.name());
  QDBusConnection::disconnectFromBus(system_.name());
}

void SleepInhibitor::follow(meeting_capture::CaptureStatus status) {
  switch (status) {
    case meeting_capture::CaptureStatus::Recording:
    case meeting_capture::CaptureStatus::Finalizing: return hold();
    case meeting_capture::CaptureStatus::Idle:
    case meeting_capture::CaptureStatus::Error: return release(false);
    case meeting_capture::CaptureStatus::Starting: return;
  }
}

void SleepInhibitor::hold() {
  if (step_ == Step::Released) ask_portal();
}

void SleepInhibitor::ask_portal() {
  if (!session_.isConnected()) return ask_logind(QStringLiteral("no session bus"));
  const int attempt = ++attempt_;
  const QString token = QStringLiteral("brevora%1").arg(attempt);
  request_path_ = request_path(session_, token);
  listen_for_response(request_path_, true);
  step_ = Step::AskingPortal;
  auto call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"));
  call << QString() << kSuspendAndIdle
       << QVariantMap{{QStringLiteral("reason"), QString::fromUtf8(kReason)}, {QStringLiteral("handle_token"), token}};
  // The call's own time-out is the bus's long one, so that a late answer still arrives and what it
  // granted can be undone; after kCallTimeoutMs logind is asked instead.
  auto* watcher = new QDBusPendingCallWatcher(session_.asyncCall(call), this);
  const auto give_up_on_portal = [this](const QString& why) {
    close_portal_request(request_path_, false);  // a request already there is closed
    listen_for_response(request_path_, false);
    request_path_.clear();
    ++attempt_;  // the answer, when it comes, is undone
    ask_logind(why);
  };
  QTimer::singleShot(kCallTimeoutMs, this, [this, attempt, give_up_on_portal] {
    if (attempt == attempt_ && step_ == Step::AskingPortal) give_up_on_portal(QStringLiteral("no answer"));
  });
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt, predicted = request_path_,
                                                              give_up_on_portal](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *done;
    // Its Response may have been handled already: the answer reaches us a step after the signal.
    if (attempt != attempt_) {
      // Given up, refused or released meanwhile: what the portal granted, late or not, is undone.
      close_portal_request(reply.isValid() ? reply.value().path() : predicted, false);
      return;
    }
    if (reply.isError()) return give_up_on_portal(reply.error().message());
    if (reply.value().path() != request_path_) {  // a portal older than handle_token
      listen_for_response(request_path_, false);
      request_path_ = reply.value().path();
      listen_for_response(request_path_, true);
    }
    step_ = Step::Portal;  // unless its Response refuses
  });
}

void SleepInhibitor::on_portal_response(uint code, const QVariantMap&) {
  if (step_ != Step::AskingPortal && step_ != Step::Portal) return;
  if (code == 0) {
    std::fprintf(stderr, "[inhibit] the desktop portal keeps the machine awake while recording\n");
    step_ = Step::Portal;
    return;
  }
  // The request is over with its Response; an answer to the call still on its way is stale now.
  listen_for_response(request_path_, false);
  request_path_.clear();
  ++attempt_;
  ask_logind(QStringLiteral("refused (response %1)").arg(code));
}

void SleepInhibitor::ask_logind(const QString& portal_failure) {
  const auto give_up = [&](const QString& logind_failure) {
    step_ = Step::GaveUp;
    std::fprintf(stderr, "[inhibit] the machine may sleep during this recording: desktop portal: %s; logind: %s\n",
                 qPrintable(portal_failure), qPrintable(logind_failure));
  };
  if (!system_.isConnected()) return give_up(QStringLiteral("no system bus"));
  const int attempt = ++attempt_;
  step_ = Step::AskingLogind;
  auto call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep:idle") << QStringLiteral("Brevora") << QString::fromUtf8(kReason) << QStringLiteral("block");
  auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt, portal_failure](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    // A descriptor that is not kept closes with the reply: logind lets go of it.
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
    if (attempt != attempt_ || step_ != Step::AskingLogind) return;
    if (reply.isError() || !reply.value().isValid()) {
      step_ = Step::GaveUp;
      std::fprintf(stderr, "[inhibit] the machine may sleep during this recording: desktop portal: %s; logind: %s\n",
                   qPrintable(portal_failure),
                   reply.isError() ? qPrintable(reply.error().message()) : "no descriptor");
      return;
    }
    lock_ = reply.value();
    step_ = Step::Logind;
    std::fprintf(stderr, "[inhibit] logind keeps the machine awake while recording\n");
  });
}

void SleepInhibitor::release(bool wait_for_the_portal) {
  const Step was = std::exchange(step_, Step::Released);
  if (was == Step::Released) return;
  ++attempt_;  // answers still on their way are undone when they come
  if (!request_path_.isEmpty()) {
    listen_for_response(request_path_, false);
    const QString path = std::exchange(request_path_, QString());
    // A call still under way closes its request when its answer comes.
    if (was != Step::AskingPortal) close_portal_request(path, wait_for_the_portal);
  }
  lock_.reset();  // closes logind's descriptor
}

void SleepInhibitor::close_portal_request(const QString& path, bool wait) {
  const auto close = QDBusMessage::createMethodCall(kPortalService, path, kPortalRequest, QStringLiteral("Close"));
  if (!wait) {
    session_.send(close);
    return;
  }
  if (const auto answer = session_.call(close, QDBus::Block, kCallTimeoutMs); answer.type() == QDBusMessage::ErrorMessage)
    std::fprintf(stderr, "[inhibit] desktop portal: %s\n", qPrintable(answer.errorMessage()));
}

void SleepInhibitor::listen_for_response(const QString& path, bool listen) {
  if (listen)
    session_.connect(kPortalService, path, kPortalRequest, QStringLiteral("Response"), this,
                     SLOT(on_portal_response(uint, QVariantMap)));
  else
    session_.disconnect(kPortalService, path, kPortalRequest, QStringLiteral("Response"), this,
                        SLOT(on_portal_response(uint, QVariantMap)));
}

}  // namespace shell
