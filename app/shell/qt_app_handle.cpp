/*
 * Lets capture code on any thread reach the shell: events, refreshes and status changes go through
 * post(), which queues them on the shell's thread. The mutex guards shell_, which detach() clears;
 * from then on posts are dropped and open_scratchpad() returns an error.
 */
#include "shell/qt_app_handle.h"

#include <thread>

#include <QMetaObject>
#include <QThread>

#include "shell/shell.h"

namespace shell {

QtAppHandle::QtAppHandle(Shell& shell, std::shared_ptr<app::CaptureManager> manager,
                         std::shared_ptr<meeting_capture::MicrophoneAuthorization> microphone,
                         std::function<meeting_capture::CaptureParams()> capture_params, std::filesystem::path data_dir)
    : shell_(&shell),
      manager_(std::move(manager)),
      microphone_(std::move(microphone)),
      capture_params_(std::move(capture_params)),
      data_dir_(std::move(data_dir)) {}

void QtAppHandle::post(std::function<void(Shell&)> action) {
  // Held until the call is queued, so detach() cannot come between the test and the use. Qt
  // discards the queued call if the shell is destroyed before it runs.
  std::lock_guard lock(mutex_);
  if (!shell_) return;
  // Queued even on the UI thread: callers may hold the capture lock.
  QMetaObject::invokeMethod(
      shell_, [shell = shell_, action = std::move(action)] { action(*shell); }, Qt::QueuedConnection);
}

void QtAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Copies the event name, since the caller's text may be gone when the queued call runs.
  post([event = std::string(event), payload](Shell& shell) { shell.broadcast(event, payload); });
}

void QtAppHandle::refresh_tray(const app::CaptureStateDto& state) {
  post([state](Shell& shell) { shell.refresh_tray(state); });
}

void QtAppHandle::refresh_menu(const app::CaptureStateDto& state) {
  post([state](Shell& shell) { shell.refresh_menu(state); });
}

void QtAppHandle::capture_status_changed() {
  post([](Shell& shell) { shell.capture_status_changed(); });
}

// Blocks the caller until the job ends, which makes capturing by reference valid. An exception
// leaving a thread would terminate the process, so it is carried across: a job throwing
// std::runtime_error("disk full") returns "disk full" as the error.
std::expected<void, std::string> QtAppHandle::run_blocking(std::function<void()> job) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

// Calling an empty std::function would throw, so without a source the defaults are returned.
meeting_capture::CaptureParams QtAppHandle::capture_params() { return capture_params_ ? capture_params_() : meeting_capture::CaptureParams{}; }

std::expected<void, std::string> QtAppHandle::open_scratchpad() {
  std::unique_lock lock(mutex_);
  Shell* shell = shell_;
  // Released before the call below: the mutex is not recursive, and post() takes it too.
  lock.unlock();
  if (!shell) return std::unexpected(std::string("the application is shutting down"));
  // Window work belongs to the UI thread, where synchronous commands run.
  if (QThread::currentThread() != shell->thread()) return std::unexpected(std::string("open_scratchpad called off the UI thread"));
  return shell->open_scratchpad();
}

void QtAppHandle::detach() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

}  // namespace shell
