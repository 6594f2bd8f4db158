// Keeps the machine awake while a meeting is recorded: a listener who neither types nor moves the
// mouse for half an hour would otherwise reach the desktop's idle suspend, and the capture would
// stop with the machine. Held from Recording until Idle (or an error, or the quit), through the
// desktop portal where one answers, else through logind. A missing bus or a refusal is one line
// in the log and never stops a capture.
#pragma once

#include <expected>
#include <optional>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include "meeting_capture/types.h"

namespace shell {

class SleepInhibitor {
 public:
  static constexpr const char* kReason = "Mitschrift läuft";

  // The buses of DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS (else the system's) as they
  // are now.
  SleepInhibitor();
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Holds while the note-taker records or finishes a meeting, releases otherwise.
  void follow(meeting_capture::CaptureStatus status);
  void release();

 private:
  void hold();
  // Each: held, or why not.
  std::expected<void, QString> inhibit_through_portal();
  std::expected<void, QString> inhibit_through_logind();

  QDBusConnection session_;
  QDBusConnection system_;
  bool held_ = false;
  std::optional<QString> portal_request_;        // the portal's handle of the inhibition
  std::optional<QDBusUnixFileDescriptor> lock_;  // logind's: inhibited while it is open
};

}  // namespace shell
