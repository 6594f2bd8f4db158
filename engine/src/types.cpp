/*
 * Gives channels, capture states, errors and transcript segments their text and JSON forms. The
 * to_json overloads take their spellings from the json_name functions, so a changed name there
 * changes the JSON everywhere in this code, while log_name keeps its own capitalised spelling.
 * Segment keys come out in the order they are assigned, because ordered_json keeps insertion
 * order.
 */
#include "meeting_capture/types.h"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

namespace meeting_capture {

std::string_view log_name(Channel channel) {
  return channel == Channel::Others ? "Others" : "Me";
}

std::string_view json_name(Channel channel) {
  return channel == Channel::Others ? "others" : "me";
}

std::string_view json_name(CaptureStatus status) {
  switch (status) {
    case CaptureStatus::Idle: return "idle";
    case CaptureStatus::Starting: return "starting";
    case CaptureStatus::Recording: return "recording";
    case CaptureStatus::Finalizing: return "finalizing";
    case CaptureStatus::Error: return "error";
  }
  // Reached only by a value outside the enumerators above, such as one cast from an integer.
  return "error";
}

std::string CaptureError::to_string() const {
  switch (kind) {
    case CaptureErrorKind::NoDefaultInputDevice: return "no default input device found";
    case CaptureErrorKind::AudioDevice: return "audio device error: " + message;
    case CaptureErrorKind::CoreAudio: return "core audio error: " + message;
    case CaptureErrorKind::ModelDownload: return "model download failed: " + message;
    case CaptureErrorKind::ChecksumMismatch:
      return "model checksum mismatch: expected " + expected_digest + ", got " + actual_digest;
    case CaptureErrorKind::Whisper: return "whisper error: " + message;
    case CaptureErrorKind::NotRunning: return "capture not running";
    case CaptureErrorKind::SpeakerModel: return "speaker model error: " + message;
  }
  return "capture not running";
}

// U8_NEXT moves i past one sequence and makes c negative when that sequence is ill-formed, so the
// first bad one ends the scan: a lone 0xFF gives false. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

nlohmann::ordered_json to_json(Channel channel) { return std::string(json_name(channel)); }

nlohmann::ordered_json to_json(CaptureStatus status) { return std::string(json_name(status)); }

nlohmann::ordered_json to_json(const TranscriptSegment& segment) {
  nlohmann::ordered_json json;
  json["channel"] = json_name(segment.channel);
  json["startMs"] = segment.start_ms;
  json["endMs"] = segment.end_ms;
  json["text"] = segment.text;
  // Without a speaker the key is left out, not written as null.
  if (segment.speaker) json["speaker"] = *segment.speaker;
  return json;
}

}  // namespace meeting_capture
