// Keeps the machine awake while a meeting is recorded: a listener who neither types nor moves the
// mouse for half an hour would otherwise reach the desktop's idle suspend, and the capture would
// stop with the machine. Held from Recording until Idle (or an error, or the quit), through the
// desktop portal where it grants it, else through logind. A missing bus or a refusal is one line
// in the log and never stops a capture.
//
// Nothing here waits on the bus: the calls are asynchronous, the portal's answer comes as its
// request's Response signal (a refusal is a non-zero code, and logind is asked then), and a call
// answered after its time-out or after the capture has ended is undone at once, so nothing stays
// held that nobody can release.
#pragma once

#include <optional>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "meeting_capture/types.h"

namespace shell {

class SleepInhibitor final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kReason = "Mitschrift läuft";
  // A portal or logind that has not answered in this time is taken as absent.
  static constexpr int kCallTimeoutMs = 2000;

  // The buses of DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS (else the system's) as they
  // are now.
  SleepInhibitor();
  // Releases, waiting for the portal's answer to the release (the process ends right after).
  ~SleepInhibitor() override;

  // Holds while the note-taker records or finishes a meeting, releases otherwise.
  void follow(meeting_capture::CaptureStatus status);

 private Q_SLOTS:
  void on_portal_response(uint code, const QVariantMap& results);

 private:
  enum class Step { Released, AskingPortal, Portal, AskingLogind, Logind, GaveUp };

  void hold();
  void release(bool wait_for_the_portal);
  void ask_portal();
  void ask_logind(const QString& portal_failure);
  void close_portal_request(const QString& path, bool wait);
  void listen_for_response(const QString& path, bool listen);

  QDBusConnection session_;
  QDBusConnection system_;
  Step step_ = Step::Released;
  int attempt_ = 0;        // an answer to an earlier attempt is undone
  QString request_path_;   // the portal's request while asked or held
  std::optional<QDBusUnixFileDescriptor> lock_;  // logind's: inhibited while it is open
};

}  // namespace shell
