#include "quit.h"

#include <cstdio>
#include <string>

#include <QWebEnginePage>

#include "capture/capture_control.h"
#include "qt_app_handle.h"
#include "shell.h"

namespace shell {
namespace {

namespace mc = meeting_capture;

constexpr std::chrono::milliseconds kPollInterval{50};
// A page that does not answer does not hold the quit up.
constexpr std::chrono::milliseconds kPageAnswerLimit{2000};

}  // namespace

QuitSequence::QuitSequence(Shell& shell, std::chrono::milliseconds limit) : shell_(shell), limit_(limit) {
  poll_.setInterval(kPollInterval);
  connect(&poll_, &QTimer::timeout, this, &QuitSequence::check);
}

void QuitSequence::request() {
  if (phase_ != Phase::NotAsked) {
    std::fprintf(stderr, "[quit] asked again: leaving now\n");
    return finish();
  }
  phase_ = Phase::WaitingForCapture;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  poll_.start();
  check();
}

void QuitSequence::check() {
  if (phase_ != Phase::WaitingForCapture) return;
  const auto status = app::get_capture_status(*shell_.capture_manager()).value_or(mc::CaptureStatus::Idle);
  if (status == mc::CaptureStatus::Recording) {
    std::fprintf(stderr, "[quit] stopping the capture; its transcripts get up to %lld s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
    // Blocks only until the ingest thread has flushed, as the tray's toggle does.
    app::stop_capture(*shell_.handle(), *shell_.capture_manager());
    return;
  }
  const bool busy = status == mc::CaptureStatus::Starting || status == mc::CaptureStatus::Finalizing;
  if (busy && std::chrono::steady_clock::now() < deadline_) return;
  if (busy) {
    std::string left = "the capture was still starting";
    if (auto record = shell_.capture_manager()->lock(); record && status == mc::CaptureStatus::Finalizing) {
      left = std::string("transcription had not finished on") + (!(*record)->me_finished ? " me" : "") +
             (!(*record)->others_finished ? " others" : "") + "; the journal holds the " +
             std::to_string((*record)->segments.size()) + " segments sent";
    }
    std::fprintf(stderr, "[quit] leaving after %lld s: %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()), left.c_str());
  }
  poll_.stop();
  phase_ = Phase::DeliveringToPages;
  // The last status was posted to this thread just after the record showed it; let it go out.
  QTimer::singleShot(kPollInterval, this, &QuitSequence::deliver_last_status);
}

void QuitSequence::deliver_last_status() {
  if (phase_ != Phase::DeliveringToPages) return;
  // Pages run scripts in order: once each has answered one more, it has run every dispatch before.
  const auto windows = shell_.windows();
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
  if (phase_ == Phase::Ready) return;
  phase_ = Phase::Ready;
  poll_.stop();
  Q_EMIT ready();
}

}  // namespace shell
