// One value passed from the capture's model loader to a thread that waits for it or looks for it
// as it goes, or the word that none will come.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace meeting_capture::detail {

template <typename T>
class Handover {
 public:
  void give(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
      settled_ = true;
    }
    changed_.notify_all();
  }
  void give_up() {
    {
      std::lock_guard lock(mutex_);
      settled_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the value is given (and takes it) or none will come.
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return settled_; });
    return std::exchange(value_, std::nullopt);
  }
  // Without waiting: nothing while unsettled, else the value (taken) or none.
  std::optional<std::optional<T>> poll() {
    std::lock_guard lock(mutex_);
    if (!settled_) return std::nullopt;
    return std::make_optional(std::exchange(value_, std::nullopt));
  }
  // The value if it has been given, without waiting.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool settled_ = false;
};

// The capture's stop, which threads may sleep on.
class StopSignal {
 public:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Sleeps for `duration` or until the stop; whether it has come.
  template <typename Duration>
  bool sleep_for(Duration duration) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace meeting_capture::detail
