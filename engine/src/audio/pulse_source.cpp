/*
 * Records one PulseAudio source at a time and switches when the chosen device changes or the
 * connection breaks. start() connects, asks config_.choose for a device and opens the stream;
 * libpulse then runs the callbacks on its mainloop thread, where on_read() feeds delivery_.
 * Callbacks that notice a change only call wake(), and the follower thread does the slow work in
 * reconcile(). The context and stream are used under the mainloop lock, while changed_ and
 * stopping_ are set under mutex_.
 */
#include "pulse_source.h"

#include <cstdio>
#include <system_error>

namespace meeting_capture::detail {
namespace {

using namespace std::chrono_literals;

constexpr pa_usec_t kFragmentUsec = 20'000;  // ~20 ms blocks: without it the first data comes seconds late
// How often a source without a server, or without a device it could open, tries again.
constexpr auto kRetryInterval = 250ms;

// Holds the mainloop lock for a scope.
class LoopLock {
 public:
  // Must not be taken inside a callback: the mainloop thread already holds the lock there.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

// Result slot for an introspection callback.
template <typename T>
struct Query {
  pa_threaded_mainloop* loop;
  // Still empty after the operation ends when no entry came, which query() reports as an error.
  std::optional<T> value;
};

namespace {

// Called on the mainloop thread for each answer and once more at the end of the list.
template <typename T, typename Info, typename Convert>
void deliver(void* data, const Info* info, Convert convert) {
  auto* answer = static_cast<Query<T>*>(data);
  if (info != nullptr) answer->value = convert(*info);
  pa_threaded_mainloop_signal(answer->loop, 0);
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

PulseSource::PulseSource(SourceConfig config, AudioSender sender, CaptureClock::time_point started_at)
    : config_(std::move(config)), sender_(std::move(sender)), started_at_(started_at) {}

Result<std::unique_ptr<PulseSource>> PulseSource::start(SourceConfig config, AudioSender sender,
                                                        CaptureClock::time_point started_at) {
  // From here on every early return tears down what was made (the destructor stops it all).
  std::unique_ptr<PulseSource> source(new PulseSource(std::move(config), std::move(sender), started_at));
  const SourceConfig& said = source->config_;
  source->loop_ = pa_threaded_mainloop_new();
  if (source->loop_ == nullptr) return std::unexpected(said.unreachable("could not create the audio mainloop"));
  if (pa_threaded_mainloop_start(source->loop_) < 0)
    return std::unexpected(said.unreachable("could not start the audio mainloop"));
  if (auto connected = source->connect_context(); !connected) return std::unexpected(said.unreachable(connected.error()));

  // The empty Recording marks the first choice, where a missing device ends start() instead of
  // being retried.
  auto device = said.choose(*source, Recording{});
  if (!device) return std::unexpected(device.error().error);
  if (auto opened = source->open_stream(*device); !opened) return std::unexpected(opened.error());
  // Set before the follower starts, since that thread reads it without a lock.
  source->recorded_ = device->source;
  try {
    // A change reported before this thread runs is not lost: changed_ stays set and its first wait
    // returns at once.
    source->follower_ = std::thread(&PulseSource::follow, source.get());
  } catch (const std::system_error& e) {
    return std::unexpected(said.start_failed(std::string("could not start the device follower: ") + e.what()));
  }
  return source;
}

PulseSource::~PulseSource() { stop(); }

std::string PulseSource::last_error() {
  // Callers hold the mainloop lock or run in a callback.
  return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no connection to the audio server";
}

template <typename T, typename Start>
std::expected<T, std::string> PulseSource::query(Start start) {
  // Waiting releases this lock so the mainloop thread can run the callback that fills answer and
  // signals.
  LoopLock lock(loop_);
  if (context_ == nullptr) return std::unexpected(last_error());
  Query<T> answer{loop_, std::nullopt};
  pa_operation* operation = start(&answer);
  if (operation == nullptr) return std::unexpected(last_error());
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !stopping_) pa_threaded_mainloop_wait(loop_);
  // When stopping, the operation may still be pending; cancelling it keeps its callback from
  // writing to answer after this frame is gone.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!answer.value) return std::unexpected(last_error());
  return *answer.value;
}

std::expected<ServerDefaults, std::string> PulseSource::server_defaults() {
  return query<ServerDefaults>([&](Query<ServerDefaults>* answer) {
    return pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          deliver<ServerDefaults>(data, info, [](const pa_server_info& i) {
            return ServerDefaults{text_or_empty(i.default_source_name), text_or_empty(i.default_sink_name)};
          });
        },
        answer);
  });
}

std::expected<SourceDetails, std::string> PulseSource::source_details(const std::string& name) {
  return query<SourceDetails>([&](Query<SourceDetails>* answer) {
    return pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* data) {
          deliver<SourceDetails>(data, info, [](const pa_source_info& i) {
            return SourceDetails{i.sample_spec, i.channel_map, i.monitor_of_sink != PA_INVALID_INDEX,
                                 text_or_empty(i.description)};
          });
        },
        answer);
  });
}

std::expected<SinkDetails, std::string> PulseSource::sink_details(const std::string& name) {
  return query<SinkDetails>([&](Query<SinkDetails>* answer) {
    return pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* data) {
          deliver<SinkDetails>(data, info, [](const pa_sink_info& i) {
            return SinkDetails{i.sample_spec, i.channel_map, text_or_empty(i.monitor_source_name),
                               text_or_empty(i.description)};
          });
        },
        answer);
  });
}

std::expected<std::vector<std::string>, std::string> PulseSource::real_inputs() {
  using Names = std::vector<std::string>;
  return query<Names>([&](Query<Names>* answer) {
    // An empty vector up front lets a server without real inputs give an empty list instead of an
    // error.
    answer->value.emplace();
    return pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int end, void* data) {
          auto* names = static_cast<Query<Names>*>(data);
          // Names keep the server's order; choose_input in mic.cpp takes the last one.
          if (end == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) names->value->push_back(info->name);
          pa_threaded_mainloop_signal(names->loop, 0);
        },
        answer);
  });
}

PulseResult PulseSource::connect_context() {
  LoopLock lock(loop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Brevora");
  if (context_ == nullptr) return std::unexpected("could not create the audio context");
  // Until the connection has been ready once, a failure is returned from here and must not wake
  // the follower too.
  context_was_ready_ = false;
  pa_context_set_state_callback(context_, &PulseSource::on_context_state, this);
  // No server is started on demand; a failed attempt leaves context_ set for drop_context() to
  // release.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(last_error());
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(last_error());
    // stop() signals the loop after setting stopping_, which ends a wait on a server that does not
    // answer.
    if (stopping_) return std::unexpected("stopped");
    pa_threaded_mainloop_wait(loop_);
  }
  // New defaults come as a change of the server, devices as they appear and vanish.
  pa_context_set_subscribe_callback(context_, &PulseSource::on_server_event, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE);
  pa_operation* subscribed = pa_context_subscribe(context_, mask, nullptr, nullptr);
  if (subscribed == nullptr) return std::unexpected(last_error());
  // Only the reference is given up; the subscription goes on without anyone waiting for its
  // result.
  pa_operation_unref(subscribed);
  return {};
}

bool PulseSource::context_ready() {
  LoopLock lock(loop_);
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseSource::drop_context() {
  // The stream belongs to the context and has to go first; close_stream() takes the lock itself.
  close_stream();
  LoopLock lock(loop_);
  if (context_ == nullptr) return;
  // Without this, disconnecting would reach on_context_state() as a broken connection and wake the
  // follower.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

// Needs a ready context and no open stream, because stream_ is overwritten. On failure stream_ may
// stay set, and the caller or stop() closes it.
Result<void> PulseSource::open_stream(const RecordedDevice& device) {
  LoopLock lock(loop_);
  stream_ = pa_stream_new(context_, config_.stream_name, &device.spec, &device.map);
  if (stream_ == nullptr) return std::unexpected(config_.build_failed(last_error()));
  pa_stream_set_state_callback(stream_, &PulseSource::on_stream_state, this);
  pa_stream_set_read_callback(stream_, &PulseSource::on_read, this);
  const Resampler resampler(device.spec.rate, device.spec.channels);
  if (delivery_) {
    // Reusing the delivery keeps its stamps on the same time line from device to device.
    delivery_->reopen(resampler, device.format);
  } else {
    // sender_ is given away here, once; delivery_ exists before the stream connects, so on_read()
    // finds it with the first data.
    delivery_.emplace(std::move(sender_), started_at_, resampler, device.format, config_.channel);
  }
  // A failure while connecting is returned below, not handled by on_stream_state() as a lost
  // stream.
  stream_was_ready_ = false;

  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // At 48 kHz stereo float, 20 ms are 960 frames of 8 bytes, so 7680 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &device.spec));
  // The server never moves the stream by itself: which device to record is decided here.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, device.source.c_str(), &attr, flags) < 0)
    return std::unexpected(config_.connect_failed(last_error()));
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(config_.start_failed(last_error()));
    if (stopping_) return std::unexpected(config_.start_failed("stopped"));
    pa_threaded_mainloop_wait(loop_);
  }
}

bool PulseSource::stream_running() {
  LoopLock lock(loop_);
  return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

std::optional<std::string> PulseSource::close_stream() {
  LoopLock lock(loop_);
  if (stream_ == nullptr) return std::nullopt;
  std::optional<std::string> failure;
  // Callbacks go first, so a deliberate close neither delivers more samples nor wakes the
  // follower.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  // A stream the server has already ended (its device vanished, the server died) needs no stop.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) < 0) {
    failure = last_error();
    // Once more, as a device stop is retried; the teardown goes on either way.
    if (pa_stream_disconnect(stream_) >= 0) failure.reset();
  }
  pa_stream_unref(stream_);
  stream_ = nullptr;
  recorded_.clear();
  return failure;
}

std::optional<std::string> PulseSource::stop() {
  // A second call, such as the destructor's after an explicit stop(), finds loop_ null and does
  // nothing.
  if (loop_ == nullptr) return std::nullopt;
  {
    std::lock_guard guard(mutex_);
    // Under mutex_, so the follower cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  changed_signal_.notify_all();
  {
    // Wakes the follower if it waits for the server; it sees `stopping_` under this lock.
    LoopLock lock(loop_);
    pa_threaded_mainloop_signal(loop_, 0);
  }
  // The follower could still open a stream, so it must be gone before the stream and context are
  // closed.
  if (follower_.joinable()) follower_.join();
  const auto failure = close_stream();
  drop_context();
  // Joins the mainloop thread: from here on no callback runs.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  // on_read() uses delivery_, so it outlives the mainloop; its destructor sends the blocks still
  // held.
  delivery_.reset();  // releases the queue sender
  sender_.reset();
  return failure;
}

void PulseSource::wake() {
  {
    std::lock_guard guard(mutex_);
    // A flag rather than a count: several events before the follower looks lead to one
    // reconcile().
    changed_ = true;
  }
  changed_signal_.notify_one();
}

void PulseSource::follow() {
  // Empty means there is nothing to retry, so the follower sleeps until wake() or stop().
  std::optional<CaptureClock::time_point> retry_at;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto woken = [this] { return changed_ || stopping_; };
      if (retry_at) {
        changed_signal_.wait_until(lock, *retry_at, woken);
      } else {
        changed_signal_.wait(lock, woken);
      }
      if (stopping_) return;
      // Cleared before reconcile(), so a change that arrives during it triggers another pass.
      changed_ = false;
    }
    retry_at.reset();
    if (!reconcile()) retry_at = CaptureClock::now() + kRetryInterval;
  }
}

// Brings the recording in line with the current choice, from reconnecting to opening the stream.
// True means the chosen device is being recorded; false makes follow() try again after 250 ms.
bool PulseSource::reconcile() {
  if (!context_ready()) {
    drop_context();
    if (!connect_context()) return false;  // the server is away; nothing to say until it is back
  }
  // The device name is passed only while its stream runs, so choose cannot keep one that has
  // ended.
  auto device = config_.choose(*this, Recording{true, stream_running() ? recorded_ : std::string()});
  if (!device) {
    // Asked again shortly: not every server announces a default it picked by itself.
    close_stream();
    if (device.error().report) note(std::string(config_.log_tag) + " " + device.error().error.to_string());
    return false;
  }
  if (stream_running() && device->source == recorded_) return true;

  close_stream();  // never two streams at once
  if (auto opened = open_stream(*device); !opened) {
    close_stream();
    note(std::string(config_.log_tag) + " could not record " + device->description + ": " + opened.error().to_string());
    return false;
  }
  recorded_ = device->source;
  std::fprintf(stderr, "%s %s: %s\n", config_.log_tag, config_.follow_text, device->description.c_str());
  // After a success the same failure counts as news and is printed again.
  last_note_.clear();
  return true;
}

void PulseSource::note(const std::string& line) {
  // Retries can come about four times a second; repeating the same line each time would flood the
  // log.
  if (line == last_note_) return;
  last_note_ = line;
  std::fprintf(stderr, "%s\n", line.c_str());
}

void PulseSource::on_context_state(pa_context* context, void* data) {
  auto* self = static_cast<PulseSource*>(data);
  // A connection that was up and broke (the server died): the follower reconnects.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->context_was_ready_) self->wake();
  if (pa_context_get_state(context) == PA_CONTEXT_READY) self->context_was_ready_ = true;
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseSource::on_stream_state(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseSource*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) self->stream_was_ready_ = true;
  // A running stream that the server ended: said once, then the follower finds the next device.
  if (!PA_STREAM_IS_GOOD(state) && self->stream_was_ready_) {
    // Cleared so a further state change of the same stream is not reported twice.
    self->stream_was_ready_ = false;
    if (self->config_.log_stream_errors && state == PA_STREAM_FAILED)
      std::fprintf(stderr, "%s stream error: %s\n", self->config_.log_tag, self->last_error().c_str());
    self->wake();
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseSource::on_read(pa_stream* stream, std::size_t, void* data) {
  auto* self = static_cast<PulseSource*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* samples = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    if (samples != nullptr && self->delivery_) self->delivery_->deliver(samples, bytes);  // null: a hole
    // Needed for holes too: until it is dropped, peek returns the same fragment.
    pa_stream_drop(stream);
  }
}

void PulseSource::on_server_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
  // For example, a volume change on a sink is ignored, while a new source or a new default wakes
  // the follower.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Device changes (volume, state) leave the choice as it was; new defaults and devices may not.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind != PA_SUBSCRIPTION_EVENT_CHANGE)
    static_cast<PulseSource*>(data)->wake();
}

}  // namespace meeting_capture::detail
