/*
 * Records what the default output plays, by recording the monitor source of the default sink.
 * start_system_capture gives PulseSource the rule for choosing the device, choose_output, together
 * with the error texts for each step of opening, and wraps the running source in a handle. The
 * handle owns the source; stopping it reports a failed disconnect, while merely destroying it
 * drops that error.
 */
#include "meeting_capture/audio/system.h"

#include "pulse_source.h"

namespace meeting_capture {
namespace {

// Builds a function that puts a fixed prefix before the server's message: "device_start: " and
// "timeout" give "device_start: timeout". The prefix is moved into the closure, which outlives
// this call.
std::function<CaptureError(const std::string&)> core_audio(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& message) { return CaptureError::core_audio(prefix + message); };
}

using Choice = std::expected<detail::RecordedDevice, detail::NoDevice>;

// The monitor of the default output, as 32-bit float at the output's own rate and channel count.
Choice choose_output(detail::PulseSource& server, const detail::Recording&) {
  const auto refused = [](std::string prefix, const std::string& message, bool report = true) {
    return std::unexpected(detail::NoDevice{core_audio(std::move(prefix))(message), report});
  };
  const auto defaults = server.server_defaults();
  if (!defaults) return refused("no default output device: ", defaults.error());
  // An empty name is a valid answer from the server, not a failed query, so the source waits for a
  // sink without logging it.
  if (defaults->sink.empty()) return refused("no default output device: ", "the audio server has no default sink", false);

  // A default that is gone is being replaced: the server names the next one in a moment.
  const auto sink = server.sink_details(defaults->sink);
  if (!sink) return refused("output device uid: ", sink.error(), false);
  if (sink->monitor_source.empty()) return refused("output device uid: ", "the default sink has no monitor");
  if (!is_supported_source_rate(sink->spec.rate)) return refused("tap asbd: ", "unsupported sample rate " + std::to_string(sink->spec.rate));
  // Only the sample format is replaced: a 16-bit stereo sink at 48000 Hz is recorded as 32-bit
  // float, still stereo at 48000 Hz. The sink's channel map therefore still fits.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink->spec.rate, sink->spec.channels};
  return detail::RecordedDevice{sink->monitor_source, sink->description, spec, sink->map, detail::SampleFormat::F32};
}

}  // namespace

SystemCaptureHandle::SystemCaptureHandle(std::unique_ptr<detail::PulseSource> source) : source_(std::move(source)) {}
SystemCaptureHandle::SystemCaptureHandle(SystemCaptureHandle&&) noexcept = default;
SystemCaptureHandle& SystemCaptureHandle::operator=(SystemCaptureHandle&&) noexcept = default;
// Defaulted here because destroying the unique_ptr needs the complete PulseSource type.
SystemCaptureHandle::~SystemCaptureHandle() = default;

Result<void> SystemCaptureHandle::stop() && {
  // A handle that was moved from holds no source, and stopping it succeeds.
  if (!source_) return {};
  const auto failure = source_->stop();
  // The source is released even when the disconnect failed; the error text was copied out before.
  source_.reset();
  if (failure) return std::unexpected(CaptureError::core_audio("device stop: " + *failure));
  return {};
}

Result<SystemCaptureHandle> start_system_capture(AudioSender sender, CaptureClock::time_point started_at) {
  detail::SourceConfig config{
      .stream_name = kSystemCaptureStreamName,
      .channel = Channel::Others,
      .log_tag = "[system]",
      .follow_text = "following default output",
      .log_stream_errors = false,
      .choose = choose_output,
      .unreachable = core_audio("no default output device: "),
      .build_failed = core_audio("create_process_tap: "),
      .connect_failed = core_audio("create aggregate device: "),
      .start_failed = core_audio("device_start: "),
  };
  auto source = detail::PulseSource::start(std::move(config), std::move(sender), started_at);
  if (!source) return std::unexpected(source.error());
  return SystemCaptureHandle(std::move(*source));
}

}  // namespace meeting_capture
