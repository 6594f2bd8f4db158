// A recording on the PulseAudio (or PipeWire-pulse) server that follows its device: when the
// device the source should record changes (a new default, a device that vanished, a server that
// restarted), it records the new one. The mainloop thread delivers the samples; a follower thread
// of the source's own does the reconnecting, so that no callback ever blocks on the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  std::string description;
};

struct SinkDetails {
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;
  std::string description;
};

// What to record: the server's source (a sink's monitor for the system output) and the format
// the stream asks for.
struct RecordedDevice {
  std::string source;
  std::string description;  // for the log
  pa_sample_spec spec{};
  pa_channel_map map{};
  SampleFormat format = SampleFormat::F32;
};

// Why nothing can be recorded now. At the start it is the start's error; later the source waits
// and asks again, and says why once when `report` is set (not for a missing device).
struct NoDevice {
  CaptureError error;
  bool report = true;
};

class PulseSource;

// Where the source stands when it chooses a device.
struct Recording {
  bool started = false;  // false for the first choice, when the capture starts
  std::string device;    // the device recorded now; empty when none
};

// Chooses the device from the server's current state.
using ChooseDevice = std::function<std::expected<RecordedDevice, NoDevice>(PulseSource& server, const Recording& now)>;

// What differs between the microphone and the system output.
struct SourceConfig {
  const char* stream_name;
  Channel channel;
  const char* log_tag;      // "[mic]"
  const char* follow_text;  // "following default input": the line written at every switch
  bool log_stream_errors;   // a running stream's failure is written as "<tag> stream error: ..."
  ChooseDevice choose;
  // The start's errors: no server, then the three steps of opening the stream.
  std::function<CaptureError(const std::string&)> unreachable;
  std::function<CaptureError(const std::string&)> build_failed;
  std::function<CaptureError(const std::string&)> connect_failed;
  std::function<CaptureError(const std::string&)> start_failed;
};

using PulseResult = std::expected<void, std::string>;

template <typename T>
struct Query;

class PulseSource {
 public:
  // Connects to the default server (no autospawn), opens the chosen device and follows it from
  // then on. Every failure of this first opening is returned; nothing is left running.
  static Result<std::unique_ptr<PulseSource>> start(SourceConfig config, AudioSender sender,
                                                    CaptureClock::time_point started_at);
  ~PulseSource();
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  // Introspection for ChooseDevice; each waits for the server's answer.
  std::expected<ServerDefaults, std::string> server_defaults();
  std::expected<SourceDetails, std::string> source_details(const std::string& name);
  std::expected<SinkDetails, std::string> sink_details(const std::string& name);
  // The sources that are no monitor of an output, oldest first.
  std::expected<std::vector<std::string>, std::string> real_inputs();

  // Stops following, disconnects and stops the mainloop; no callback runs and no chunk is sent
  // afterwards, and the queue sender is released. Returns libpulse's error text of the
  // disconnect, if it failed. Safe to call twice.
  std::optional<std::string> stop();

 private:
  PulseSource(SourceConfig config, AudioSender sender, CaptureClock::time_point started_at);

  std::string last_error();
  template <typename T, typename Start>
  std::expected<T, std::string> query(Start start);

  // Each of these takes the mainloop lock itself.
  PulseResult connect_context();
  Result<void> open_stream(const RecordedDevice& device);  // make, connect, wait until it runs
  std::optional<std::string> close_stream();
  bool context_ready();
  bool stream_running();
  void drop_context();

  // The follower thread: waits for a change, then makes the recording match the server.
  void follow();
  // Returns false when it must be retried later: no server, or no device it could record.
  bool reconcile();
  void note(const std::string& line);  // written once until something else is written
  void wake();

  static void on_context_state(pa_context* context, void* self);
  static void on_stream_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_server_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);

  SourceConfig config_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  AudioSender sender_;  // moves into the delivery at the first opening
  CaptureClock::time_point started_at_;
  std::optional<ChunkDelivery> delivery_;  // used on the mainloop thread, changed under its lock
  std::string recorded_;       // the device the stream records; empty when none
  std::string last_note_;      // follower thread only
  bool context_was_ready_ = false;  // mainloop lock
  bool stream_was_ready_ = false;   // mainloop lock
  std::atomic<bool> stopping_ = false;

  std::mutex mutex_;  // guards `changed_`; never held while taking the mainloop lock
  std::condition_variable changed_signal_;
  bool changed_ = false;
  std::thread follower_;
};

}  // namespace meeting_capture::detail
