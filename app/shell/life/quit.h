// Leaving the application without losing the meeting: a running capture is finished first.
#pragma once

#include <chrono>

#include <QObject>
#include <QTimer>

namespace shell {

class Shell;

// Quit from a menu, the tray, the command line or a signal. A capture that is recording is stopped
// as stop_capture does; one that is starting or finalizing is waited for, at most `limit`. Waiting
// is for the capture's own notices: each status change looks again, and the final one comes only
// once the journal has ended. Then every page runs one more script (so it has run the final
// status's dispatch before it), and `ready` is emitted.
//
// The session's end sends SIGTERM and SIGHUP together: those are one request. A second request by
// the user (the menu or tray again, a second Ctrl-C) leaves at once: the journal already holds
// every segment sent.
class QuitSequence final : public QObject {
  Q_OBJECT

 public:
  enum class Origin { User, Session };

  QuitSequence(Shell& shell, std::chrono::milliseconds limit);
  void request(Origin origin = Origin::User);
  bool requested() const { return phase_ != Phase::NotAsked; }
  // The capture's status changed.
  void capture_status_changed() { check(); }

 Q_SIGNALS:
  void ready();

 private:
  void check();
  void give_up();
  void deliver_last_status();
  void finish();

  Shell& shell_;
  const std::chrono::milliseconds limit_;
  enum class Phase { NotAsked, WaitingForCapture, DeliveringToPages, Ready };
  Phase phase_ = Phase::NotAsked;
  QTimer limit_timer_;
  int pages_outstanding_ = 0;
};

}  // namespace shell
