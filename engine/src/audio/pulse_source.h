// A recording stream on the PulseAudio (or PipeWire-pulse) server, on its own threaded mainloop.
// Every method is called from the owner's thread, never from the mainloop's.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <pulse/pulseaudio.h>

#include "chunk_delivery.h"

namespace meeting_capture::detail {

struct ServerDefaults {
  std::string source;  // empty when the server has none
  std::string sink;
};

struct SourceDetails {
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool is_monitor = false;
};

struct SinkDetails {
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;
};

using PulseResult = std::expected<void, std::string>;

template <typename T>
struct Query;

class PulseSource {
 public:
  // Connects to the default server (no autospawn). The error is libpulse's text.
  static std::expected<std::unique_ptr<PulseSource>, std::string> connect(const char* client_name);
  ~PulseSource();
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  std::expected<ServerDefaults, std::string> server_defaults();
  std::expected<SourceDetails, std::string> source_details(const std::string& name);
  std::expected<SinkDetails, std::string> sink_details(const std::string& name);

  // The three start steps: make the stream, connect it to `device`, wait until it runs.
  PulseResult create_stream(const char* name, const pa_sample_spec& spec, const pa_channel_map& map);
  PulseResult connect_stream(const std::string& device, ChunkDelivery delivery);
  PulseResult wait_until_running();
  // The sample spec the stream was created with.
  pa_sample_spec stream_spec();

  // Errors of the running stream go to standard error with this tag ("[mic]"); none when empty.
  void set_error_tag(std::string tag) { error_tag_ = std::move(tag); }

  // Disconnects and stops the mainloop; no callback runs afterwards. Returns libpulse's error text
  // of the disconnect, if it failed. Safe to call twice.
  std::optional<std::string> stop();

 private:
  PulseSource() = default;
  std::string last_error();
  // Runs one introspection request and waits for its answer.
  template <typename T, typename Start>
  std::expected<T, std::string> query(Start start);

  static void on_context_state(pa_context* context, void* self);
  static void on_stream_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::optional<ChunkDelivery> delivery_;
  std::string error_tag_;
  bool was_ready_ = false;
  bool error_logged_ = false;
};

}  // namespace meeting_capture::detail
