/*
 * Stands in for the microphone and system output by passing samples from the test thread straight
 * to the senders a capture handed over. Each start stores its sender in a slot, and the returned
 * handle empties that slot when destroyed. One mutex guards the senders, the start time and the
 * first stamps, so playing and stopping may overlap on different threads.
 */
#include "manual_sources.h"

#include <thread>

namespace mc = meeting_capture;

namespace fixtures {

class ManualSources::Handle final : public mc::SourceHandle {
 public:
  // Takes no lock: both start methods build the handle while holding the mutex, which is not
  // recursive.
  Handle(ManualSources& owner, int slot) : owner_(owner), slot_(slot) { ++owner_.running; }
  ~Handle() override {
    // Waits for a chunk being sent to finish before the sender goes away.
    std::lock_guard lock(owner_.mutex_);
    owner_.senders_[slot_].reset();
    --owner_.running;
  }

 private:
  ManualSources& owner_;
  int slot_;
};

mc::Result<std::unique_ptr<mc::SourceHandle>> ManualSources::start_mic(mc::AudioSender sender,
                                                                       mc::CaptureClock::time_point started_at) {
  // Refused before anything is stored, so the slot and the running count stay as they were.
  if (mic_failure) return std::unexpected(*mic_failure);
  std::lock_guard lock(mutex_);
  senders_[0] = std::move(sender);
  started_at_ = started_at;
  return std::make_unique<Handle>(*this, 0);
}

mc::Result<std::unique_ptr<mc::SourceHandle>> ManualSources::start_system(mc::AudioSender sender,
                                                                          mc::CaptureClock::time_point started_at) {
  if (system_failure) return std::unexpected(*system_failure);
  std::lock_guard lock(mutex_);
  senders_[1] = std::move(sender);
  started_at_ = started_at;
  return std::make_unique<Handle>(*this, 1);
}

void ManualSources::play(mc::Channel channel, std::span<const float> samples, bool paced) {
  // Kept to a schedule, not slept per chunk: a player held up by a busy machine then catches up,
  // as a real source hands over what it held back, instead of falling behind for good (which is
  // how lost audio looks).
  auto due = std::chrono::steady_clock::now();
  // The last chunk may be shorter: 400 samples go out as 160, 160 and 80.
  for (std::size_t at = 0; at < samples.size(); at += 160) {
    const auto chunk = samples.subspan(at, std::min<std::size_t>(160, samples.size() - at));
    {
      std::lock_guard lock(mutex_);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - started_at_);
      auto& first = first_timestamps_[static_cast<int>(channel)];
      if (!first) first = static_cast<std::uint64_t>(elapsed.count());
      // The channel's integer value picks the slot, so it must be 0 for the microphone and 1 for
      // the system output, as the start methods fill them.
      senders_[static_cast<int>(channel)].send(
          mc::AudioChunk{{chunk.begin(), chunk.end()}, static_cast<std::uint64_t>(elapsed.count()), channel});
    }
    if (paced) std::this_thread::sleep_until(due += std::chrono::milliseconds(10));
  }
}

}  // namespace fixtures

namespace fixtures {

// Empty until the channel's first chunk; a later start does not clear it.
std::optional<std::uint64_t> ManualSources::first_timestamp(mc::Channel channel) {
  std::lock_guard lock(mutex_);
  return first_timestamps_[static_cast<int>(channel)];
}

}  // namespace fixtures
