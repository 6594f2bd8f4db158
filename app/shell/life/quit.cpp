/*
 * Walks a quit one way through its phases: waiting for the capture, delivering to the pages,
 * ready. Status changes and the limit timer both drive the first phase, through check() and
 * give_up(), and either can lead to deliver_last_status(). Once phase_ has moved on, late timers
 * and notices do nothing.
 */
#include "shell/life/quit.h"

#include <cstdio>
#include <string>

#include <QWebEnginePage>

#include "capture/capture_control.h"
#include "shell/qt_app_handle.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

namespace mc = meeting_capture;

// A page that does not answer does not hold the quit up.
constexpr std::chrono::milliseconds kPageAnswerLimit{2000};

// Truncates: a limit of 2500 ms is logged as 2 s.
long long whole_seconds(std::chrono::milliseconds time) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(time).count());
}

}  // namespace

QuitSequence::QuitSequence(Shell& shell, std::chrono::milliseconds limit) : shell_(shell), limit_(limit) {
  limit_timer_.setSingleShot(true);
  connect(&limit_timer_, &QTimer::timeout, this, &QuitSequence::give_up);
}

void QuitSequence::request(Origin origin) {
  if (phase_ != Phase::NotAsked) {
    // Holds in every later phase too, so a repeated session signal does not cut the page delivery
    // short.
    if (origin == Origin::Session) {
      std::fprintf(stderr, "[quit] asked again by the session: still finishing the capture\n");
      return;
    }
    std::fprintf(stderr, "[quit] asked again: leaving now\n");
    return finish();
  }
  // The phase comes first because check() returns in any other; the timer starts before check(),
  // which may go straight on to delivery and stop it.
  phase_ = Phase::WaitingForCapture;
  limit_timer_.start(limit_);
  check();
}

void QuitSequence::check() {
  if (phase_ != Phase::WaitingForCapture) return;
  // A status that cannot be read counts as Idle, so the quit goes on instead of waiting.
  switch (app::get_capture_status(*shell_.capture_manager()).value_or(mc::CaptureStatus::Idle)) {
    case mc::CaptureStatus::Recording:
      std::fprintf(stderr, "[quit] stopping the capture; its transcripts get up to %lld s\n", whole_seconds(limit_));
      // Blocks only until the ingest thread has flushed, as the tray's toggle does.
      app::stop_capture(*shell_.handle(), *shell_.capture_manager());
      return;
    case mc::CaptureStatus::Starting:
    case mc::CaptureStatus::Finalizing:
      return;  // its next status change calls again
    case mc::CaptureStatus::Idle:
    case mc::CaptureStatus::Error:
      return deliver_last_status();
  }
}

void QuitSequence::give_up() {
  if (phase_ != Phase::WaitingForCapture) return;
  std::string left = "the capture was still starting";
  // The lock lasts only for this block and is released before delivery begins.
  if (auto record = shell_.capture_manager()->lock(); record && (*record)->status == mc::CaptureStatus::Finalizing) {
    left = "transcription had not finished on";
    for (const auto channel : {mc::Channel::Me, mc::Channel::Others})
      if (!(*record)->channel_finished[static_cast<std::size_t>(channel)]) left += " " + std::string(mc::json_name(channel));
    left += "; the journal holds the " + std::to_string((*record)->segments.size()) + " segments sent";
  }
  std::fprintf(stderr, "[quit] leaving after %lld s: %s\n", whole_seconds(limit_), left.c_str());
  deliver_last_status();
}

void QuitSequence::deliver_last_status() {
  limit_timer_.stop();
  phase_ = Phase::DeliveringToPages;
  // The last status's dispatch was queued to every page before this ran; pages run scripts in
  // order, so once each has answered one more, it has run that dispatch.
  const auto windows = shell_.windows();
  // Set in full before any script is sent, so no early answer can reach zero: two windows count 2,
  // 1, 0.
  pages_outstanding_ = static_cast<int>(windows.size());
  if (pages_outstanding_ == 0) return finish();
  for (auto* window : windows) {
    window->page()->runJavaScript(QStringLiteral("true"), [this](const QVariant&) {
      if (--pages_outstanding_ == 0) finish();
    });
  }
  QTimer::singleShot(kPageAnswerLimit, this, [this] {
    if (phase_ != Phase::DeliveringToPages) return;
    std::fprintf(stderr, "[quit] %d page(s) did not answer within %lld ms; leaving\n", pages_outstanding_,
                 static_cast<long long>(kPageAnswerLimit.count()));
    finish();
  });
}

void QuitSequence::finish() {
  // A page may answer after the limit has already ended the quit; this keeps `ready` to one
  // emission.
  if (phase_ == Phase::Ready) return;
  phase_ = Phase::Ready;
  limit_timer_.stop();
  Q_EMIT ready();
}

}  // namespace shell
