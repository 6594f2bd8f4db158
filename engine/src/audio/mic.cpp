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

std::function<CaptureError(const std::string&)> device_error(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& message) { return CaptureError::audio_device(prefix + message); };
}

using Choice = std::expected<detail::RecordedDevice, detail::NoDevice>;

// The default input, in its own format. A monitor of an output records what the computer plays:
// that is no microphone. While the default is one (or there is none, or it is going), the input
// recorded now stays; with none, the newest real input is taken once the capture runs.
Choice choose_input(detail::PulseSource& server, const detail::Recording& now) {
  const auto unreadable = [](const std::string& error) {
    return std::unexpected(detail::NoDevice{device_error("no default input config: ")(error)});
  };
  const auto no_input = [] { return std::unexpected(detail::NoDevice{CaptureError::no_default_input_device(), false}); };
  const auto defaults = server.server_defaults();
  if (!defaults) return unreadable(defaults.error());

  std::string name = defaults->source;
  std::expected<detail::SourceDetails, std::string> details = std::unexpected(std::string());
  if (!name.empty()) {
    details = server.source_details(name);
    // At the start that is the error; later a default that is gone is being replaced, and the
    // server names the next one in a moment.
    if (!details && !now.started) return unreadable(details.error());
    if (!details || details->is_monitor) name.clear();
  }
  if (name.empty() && now.started) {
    if (!now.device.empty()) {
      name = now.device;
    } else if (auto inputs = server.real_inputs(); inputs && !inputs->empty()) {
      name = inputs->back();
    }
    if (!name.empty()) details = server.source_details(name);
  }
  if (name.empty() || !details || details->is_monitor) return no_input();

  const auto format = accepted_format(details->spec.format);
  if (!format)
    return std::unexpected(detail::NoDevice{device_error("unsupported input sample format: ")(format_name(details->spec.format))});
  if (!is_supported_source_rate(details->spec.rate))
    return std::unexpected(detail::NoDevice{device_error("unsupported input sample rate: ")(std::to_string(details->spec.rate))});
  // Exactly the source's own spec, so the server converts nothing.
  return detail::RecordedDevice{name, details->description, details->spec, details->map, *format};
}

}  // namespace

MicStream::MicStream(std::unique_ptr<detail::PulseSource> source) : source_(std::move(source)) {}
MicStream::MicStream(MicStream&&) noexcept = default;
MicStream& MicStream::operator=(MicStream&&) noexcept = default;
MicStream::~MicStream() = default;

Result<MicStream> start_mic_capture(AudioSender sender, CaptureClock::time_point started_at) {
  detail::SourceConfig config{
      .stream_name = "Brevora Microphone",
      .channel = Channel::Me,
      .log_tag = "[mic]",
      .follow_text = "following default input",
      .log_stream_errors = true,
      .choose = choose_input,
      .unreachable = device_error("audio server unavailable: "),
      .build_failed = device_error("failed to build input stream: "),
      .connect_failed = device_error("failed to start input stream: "),
      .start_failed = device_error("failed to start input stream: "),
  };
  auto source = detail::PulseSource::start(std::move(config), std::move(sender), started_at);
  if (!source) return std::unexpected(source.error());
  return MicStream(std::move(*source));
}

}  // namespace meeting_capture
