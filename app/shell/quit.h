// Leaving the application without losing the meeting: a running capture is finished first.
#pragma once

#include <chrono>

#include <QObject>
#include <QTimer>

namespace shell {

class Shell;

// Quit from a menu, the tray or a signal. A capture that is recording is stopped as
// stop_capture does; one that is starting or finalizing is waited for, at most `limit`, until
// both transcribers have finished (the log says what was left when the limit is reached). Then
// every page is given the time to take the last status, and `ready` is emitted. A second request
// while waiting emits `ready` at once: the journal already holds every segment sent.
class QuitSequence final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kDefaultLimit{30};

  explicit QuitSequence(Shell& shell, std::chrono::milliseconds limit = kDefaultLimit);
  void request();
  bool requested() const { return phase_ != Phase::NotAsked; }

 Q_SIGNALS:
  void ready();

 private:
  void check();
  void deliver_last_status();
  void finish();

  Shell& shell_;
  const std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  enum class Phase { NotAsked, WaitingForCapture, DeliveringToPages, Ready };
  Phase phase_ = Phase::NotAsked;
  QTimer poll_;
  int pages_outstanding_ = 0;
};

}  // namespace shell
