#include "pulse_source.h"

#include <cstdio>

namespace meeting_capture::detail {
namespace {

constexpr pa_usec_t kFragmentUsec = 20'000;  // ~20 ms blocks: without it the first data comes seconds late

// Holds the mainloop lock for a scope.
class LoopLock {
 public:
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

}  // namespace

std::expected<std::unique_ptr<PulseSource>, std::string> PulseSource::connect(const char* client_name) {
  std::unique_ptr<PulseSource> source(new PulseSource());
  source->loop_ = pa_threaded_mainloop_new();
  if (source->loop_ == nullptr) return std::unexpected("could not create the audio mainloop");
  source->context_ = pa_context_new(pa_threaded_mainloop_get_api(source->loop_), client_name);
  if (source->context_ == nullptr) return std::unexpected("could not create the audio context");
  pa_context_set_state_callback(source->context_, &PulseSource::on_context_state, source.get());
  if (pa_threaded_mainloop_start(source->loop_) < 0) return std::unexpected("could not start the audio mainloop");

  LoopLock lock(source->loop_);
  if (pa_context_connect(source->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(source->last_error());
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(source->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(source->last_error());
    pa_threaded_mainloop_wait(source->loop_);
  }
  return source;
}

PulseSource::~PulseSource() { stop(); }

std::string PulseSource::last_error() { return pa_strerror(pa_context_errno(context_)); }

template <typename T, typename Start>
std::expected<T, std::string> PulseSource::query(Start start) {
  LoopLock lock(loop_);
  Query<T> answer{loop_, std::nullopt};
  pa_operation* operation = start(&answer);
  if (operation == nullptr) return std::unexpected(last_error());
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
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
            return ServerDefaults{i.default_source_name ? i.default_source_name : "",
                                  i.default_sink_name ? i.default_sink_name : ""};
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
            return SourceDetails{i.sample_spec, i.channel_map, i.monitor_of_sink != PA_INVALID_INDEX};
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
            return SinkDetails{i.sample_spec, i.channel_map, i.monitor_source_name ? i.monitor_source_name : ""};
          });
        },
        answer);
  });
}

PulseResult PulseSource::create_stream(const char* name, const pa_sample_spec& spec, const pa_channel_map& map) {
  LoopLock lock(loop_);
  stream_ = pa_stream_new(context_, name, &spec, &map);
  if (stream_ == nullptr) return std::unexpected(last_error());
  pa_stream_set_state_callback(stream_, &PulseSource::on_stream_state, this);
  pa_stream_set_read_callback(stream_, &PulseSource::on_read, this);
  return {};
}

pa_sample_spec PulseSource::stream_spec() {
  LoopLock lock(loop_);
  return *pa_stream_get_sample_spec(stream_);
}

PulseResult PulseSource::connect_stream(const std::string& device, ChunkDelivery delivery) {
  LoopLock lock(loop_);
  delivery_.emplace(std::move(delivery));
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, spec));
  // Never follow a change of default device: the stream must stay on the source it was opened on.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) return std::unexpected(last_error());
  return {};
}

PulseResult PulseSource::wait_until_running() {
  LoopLock lock(loop_);
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(last_error());
    pa_threaded_mainloop_wait(loop_);
  }
}

std::optional<std::string> PulseSource::stop() {
  if (loop_ == nullptr) return std::nullopt;
  std::optional<std::string> failure;
  {
    LoopLock lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED && pa_stream_disconnect(stream_) < 0) {
        failure = last_error();
        // Once more, as a device stop is retried; the teardown goes on either way.
        if (pa_stream_disconnect(stream_) >= 0) failure.reset();
      }
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  // Joins the mainloop thread: from here on no callback runs.
  pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  context_ = nullptr;
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  delivery_.reset();  // releases the queue sender
  return failure;
}

void PulseSource::on_context_state(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseSource*>(self)->loop_, 0);
}

void PulseSource::on_stream_state(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseSource*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) self->was_ready_ = true;
  // A stream that fails while running is reported once; the capture goes on.
  if (state == PA_STREAM_FAILED && self->was_ready_ && !self->error_tag_.empty() && !self->error_logged_) {
    self->error_logged_ = true;
    std::fprintf(stderr, "%s stream error: %s\n", self->error_tag_.c_str(), self->last_error().c_str());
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
    pa_stream_drop(stream);
  }
}

}  // namespace meeting_capture::detail
