#include "meeting_capture/audio/mic.h"

#include "pulse_source.h"

namespace meeting_capture {
namespace {

std::optional<detail::SampleFormat> accepted_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32NE: return detail::SampleFormat::F32;
    case PA_SAMPLE_S16NE: return detail::SampleFormat::I16;
    default: return std::nullopt;  // the server has no 16-bit unsigned format
  }
}

// Short names of the refused formats; byte orders other than the machine's keep libpulse's name.
std::string format_name(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return "U8";
    case PA_SAMPLE_S32NE: return "I32";
    case PA_SAMPLE_S24NE:
    case PA_SAMPLE_S24_32NE: return "I24";
    default: {
      const char* name = pa_sample_format_to_string(format);
      return name != nullptr ? name : "unknown";
    }
  }
}

CaptureError device_error(std::string message) { return CaptureError::audio_device(std::move(message)); }

}  // namespace

MicStream::MicStream(std::unique_ptr<detail::PulseSource> source) : source_(std::move(source)) {}
MicStream::MicStream(MicStream&&) noexcept = default;
MicStream& MicStream::operator=(MicStream&&) noexcept = default;
MicStream::~MicStream() = default;

Result<MicStream> start_mic_capture(AudioSender sender, CaptureClock::time_point started_at) {
  auto source = detail::PulseSource::connect("Brevora");
  if (!source) return std::unexpected(device_error("audio server unavailable: " + source.error()));

  const auto defaults = (*source)->server_defaults();
  if (!defaults) return std::unexpected(device_error("no default input config: " + defaults.error()));
  if (defaults->source.empty()) return std::unexpected(CaptureError::no_default_input_device());

  const auto details = (*source)->source_details(defaults->source);
  if (!details) return std::unexpected(device_error("no default input config: " + details.error()));
  // The monitor of an output records what the computer plays: that is no microphone.
  if (details->is_monitor) return std::unexpected(CaptureError::no_default_input_device());

  const auto format = accepted_format(details->spec.format);
  if (!format) return std::unexpected(device_error("unsupported input sample format: " + format_name(details->spec.format)));
  if (!is_supported_source_rate(details->spec.rate))
    return std::unexpected(device_error("unsupported input sample rate: " + std::to_string(details->spec.rate)));

  // Exactly the source's own spec, so the server converts nothing.
  if (auto made = (*source)->create_stream("Brevora Microphone", details->spec, details->map); !made)
    return std::unexpected(device_error("failed to build input stream: " + made.error()));
  (*source)->set_error_tag("[mic]");
  detail::ChunkDelivery delivery(std::move(sender), started_at, Resampler(details->spec.rate, details->spec.channels),
                                 *format, Channel::Me);
  auto connected = (*source)->connect_stream(defaults->source, std::move(delivery));
  if (connected) connected = (*source)->wait_until_running();
  if (!connected) return std::unexpected(device_error("failed to start input stream: " + connected.error()));
  return MicStream(std::move(*source));
}

}  // namespace meeting_capture
