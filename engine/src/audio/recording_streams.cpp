/*
 * Keeps a list of the streams recording on the audio server and calls on_change when that list
 * differs from the last one reported. One thread runs the loop: connect_once holds a connection
 * until it fails or a stop is asked for, and run opens the next one after a pause. While
 * connected, each server event starts refresh, whose two chained queries gather a list and hand it
 * to report. The destructor sets the stop flag, wakes whichever wait the thread is in and joins
 * it, so on_change, which runs on that thread, must not destroy the watch.
 */
#include "meeting_capture/audio/recording_streams.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <pulse/pulseaudio.h>

namespace meeting_capture {
namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);

std::string property(const pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  return value != nullptr ? value : "";
}

}  // namespace

// One connection at a time, driven by its own mainloop on the watch's thread: every callback runs
// there, so nothing but the stop request crosses threads.
struct RecordingStreamWatch::State {
  OnChange on_change;
  std::mutex mutex;  // guards stopping, loop
  std::condition_variable stopped_signal;
  bool stopping = false;
  pa_mainloop* loop = nullptr;
  std::thread thread;

  // Per connection, on the watch's thread.
  pa_context* context = nullptr;
  bool failed = false;
  // True from the first query until the stream list has ended; the callbacks of one pass share
  // monitors and listing, so a second pass must not start meanwhile.
  bool refreshing = false;
  // Set by a change that arrives during a pass; several such changes lead to a single further
  // pass.
  bool refresh_again = false;
  std::set<std::uint32_t> monitors;
  std::vector<RecordingStream> listing;
  std::vector<RecordingStream> reported;
  // Tells "nothing reported yet" from "an empty list reported", so that the first list goes out
  // even when it is empty.
  bool reported_once = false;

  void run();
  void connect_once();
  void refresh();
  void report(std::vector<RecordingStream> list);
};

void RecordingStreamWatch::State::report(std::vector<RecordingStream> list) {
  if (reported_once && list == reported) return;
  reported = list;
  reported_once = true;
  on_change(std::move(list));
}

void RecordingStreamWatch::State::refresh() {
  if (refreshing) {
    refresh_again = true;
    return;
  }
  refreshing = true;
  refresh_again = false;
  monitors.clear();
  listing.clear();
  // The sources first, to know the monitors; then the streams that record them.
  pa_operation* sources = pa_context_get_source_info_list(
      context,
      [](pa_context* context, const pa_source_info* info, int end, void* data) {
        auto& self = *static_cast<State*>(data);
        // The server calls this with end 0 for each source and once more with a nonzero end; the
        // stream query starts from that last call, when monitors is complete.
        if (!end && info != nullptr) {
          if (info->monitor_of_sink != PA_INVALID_INDEX) self.monitors.insert(info->index);
          return;
        }
        pa_operation* streams = pa_context_get_source_output_info_list(
            context,
            [](pa_context*, const pa_source_output_info* info, int end, void* data) {
              auto& self = *static_cast<State*>(data);
              if (!end && info != nullptr) {
                RecordingStream stream;
                stream.index = info->index;
                const auto binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                stream.application = property(info->proplist, PA_PROP_APPLICATION_NAME);
                if (stream.application.empty()) stream.application = binary;
                stream.application_id = property(info->proplist, PA_PROP_APPLICATION_ID);
                if (stream.application_id.empty()) stream.application_id = binary;
                stream.from_monitor = self.monitors.contains(info->source);
                stream.process_id = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
                // Compared as text, so a stream that gives no process id has an empty string here
                // and never counts as own.
                stream.own = stream.process_id == std::to_string(::getpid());
                stream.level_meter = info->resample_method != nullptr && std::strcmp(info->resample_method, "peaks") == 0;
                // A stream without a client was made inside the server, by one of its modules.
                stream.from_module = info->client == PA_INVALID_INDEX;
                stream.corked = info->corked != 0;
                self.listing.push_back(std::move(stream));
                return;
              }
              self.refreshing = false;
              // A negative end means the query failed: the partial list is dropped and the last
              // report stands.
              if (end >= 0) self.report(std::move(self.listing));
              // This works only because refreshing was cleared above; otherwise the call would
              // just set refresh_again once more.
              if (self.refresh_again) self.refresh();
            },
            &self);
        if (streams != nullptr) pa_operation_unref(streams);
        else self.refreshing = false;
      },
      this);
  if (sources != nullptr) pa_operation_unref(sources);
  else refreshing = false;
}

void RecordingStreamWatch::State::connect_once() {
  pa_mainloop* created = pa_mainloop_new();
  if (created == nullptr) return;
  {
    std::lock_guard lock(mutex);
    // Checked under the same lock that publishes loop: a stop either comes first and is seen here,
    // or comes later and finds a loop to wake.
    if (stopping) {
      pa_mainloop_free(created);
      return;
    }
    loop = created;
  }
  failed = false;
  // A connection lost in the middle of a pass can leave refreshing set, and then no refresh on the
  // new connection would ever query.
  refreshing = refresh_again = false;
  context = pa_context_new(pa_mainloop_get_api(loop), "Brevora meeting detection");
  if (context != nullptr) {
    pa_context_set_state_callback(
        context,
        [](pa_context* context, void* data) {
          auto& self = *static_cast<State*>(data);
          switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
              pa_context_set_subscribe_callback(
                  context, [](pa_context*, pa_subscription_event_type_t, uint32_t, void* data) { static_cast<State*>(data)->refresh(); },
                  data);
              // Subscribing before the first refresh leaves no gap in which a change could go
              // unnoticed. Releasing the operation does not cancel it.
              if (auto* op = pa_context_subscribe(
                      context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE),
                      nullptr, nullptr))
                pa_operation_unref(op);
              self.refresh();
              break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: self.failed = true; break;
            default: break;
          }
        },
        this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) failed = true;
    while (!failed) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      // Blocks until there is something to do; the wakeup from the destructor ends the wait, and
      // the loop then sees stopping.
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  {
    // Freed under the lock, so the destructor can't wake a loop that is already gone.
    std::lock_guard lock(mutex);
    pa_mainloop_free(loop);
    loop = nullptr;
  }
  // No server: nothing records.
  if (reported_once && !reported.empty()) report({});
}

void RecordingStreamWatch::State::run() {
  for (;;) {
    connect_once();
    std::unique_lock lock(mutex);
    // Returns true as soon as stopping is set, even if that happened before the wait; false after
    // the full interval, which leads to the next connection attempt.
    if (stopped_signal.wait_for(lock, kRetryInterval, [&] { return stopping; })) return;
  }
}

RecordingStreamWatch::RecordingStreamWatch(OnChange on_change) : state_(std::make_unique<State>()) {
  state_->on_change = std::move(on_change);
  // The thread keeps a plain pointer to the state, which stays valid because the destructor joins
  // before state_ is released.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

RecordingStreamWatch::~RecordingStreamWatch() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (state_->loop != nullptr) pa_mainloop_wakeup(state_->loop);
  }
  state_->stopped_signal.notify_all();
  state_->thread.join();
}

}  // namespace meeting_capture
