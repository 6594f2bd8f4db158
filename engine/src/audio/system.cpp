#include "meeting_capture/audio/system.h"

#include "pulse_source.h"

namespace meeting_capture {
namespace {

CaptureError core_audio(std::string message) { return CaptureError::core_audio(std::move(message)); }

}  // namespace

SystemCaptureHandle::SystemCaptureHandle(std::unique_ptr<detail::PulseSource> source) : source_(std::move(source)) {}
SystemCaptureHandle::SystemCaptureHandle(SystemCaptureHandle&&) noexcept = default;
SystemCaptureHandle& SystemCaptureHandle::operator=(SystemCaptureHandle&&) noexcept = default;
SystemCaptureHandle::~SystemCaptureHandle() = default;

Result<void> SystemCaptureHandle::stop() && {
  if (!source_) return {};
  const auto failure = source_->stop();
  source_.reset();
  if (failure) return std::unexpected(core_audio("device stop: " + *failure));
  return {};
}

Result<SystemCaptureHandle> start_system_capture(AudioSender sender, CaptureClock::time_point started_at) {
  auto source = detail::PulseSource::connect("Brevora");
  if (!source) return std::unexpected(core_audio("no default output device: " + source.error()));

  const auto defaults = (*source)->server_defaults();
  if (!defaults) return std::unexpected(core_audio("no default output device: " + defaults.error()));
  if (defaults->sink.empty()) return std::unexpected(core_audio("no default output device: the audio server has no default sink"));

  const auto sink = (*source)->sink_details(defaults->sink);
  if (!sink) return std::unexpected(core_audio("output device uid: " + sink.error()));
  if (sink->monitor_source.empty()) return std::unexpected(core_audio("output device uid: the default sink has no monitor"));
  if (!is_supported_source_rate(sink->spec.rate))
    return std::unexpected(core_audio("tap asbd: unsupported sample rate " + std::to_string(sink->spec.rate)));

  // The output mix as 32-bit float at the sink's own rate and channel count.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink->spec.rate, sink->spec.channels};
  if (auto made = (*source)->create_stream(kSystemCaptureStreamName, spec, sink->map); !made)
    return std::unexpected(core_audio("create_process_tap: " + made.error()));
  const pa_sample_spec actual = (*source)->stream_spec();
  if (actual.format != PA_SAMPLE_FLOAT32NE) return std::unexpected(core_audio("process tap did not report Float32 format"));

  detail::ChunkDelivery delivery(std::move(sender), started_at, Resampler(actual.rate, actual.channels),
                                 detail::SampleFormat::F32, Channel::Others);
  if (auto connected = (*source)->connect_stream(sink->monitor_source, std::move(delivery)); !connected)
    return std::unexpected(core_audio("create aggregate device: " + connected.error()));
  if (auto running = (*source)->wait_until_running(); !running)
    return std::unexpected(core_audio("device_start: " + running.error()));
  return SystemCaptureHandle(std::move(*source));
}

}  // namespace meeting_capture
