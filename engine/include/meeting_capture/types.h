// Records that travel through a capture, the engine's error type and its events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "meeting_capture/queue.h"

namespace meeting_capture {

// Which side of the meeting audio or text belongs to; the value indexes per-channel state.
enum class Channel : std::uint8_t {
  Me = 0,      // the microphone: the local user
  Others = 1,  // the system audio output: the other participants
};

// "Me" / "Others", for diagnostic lines only.
std::string_view log_name(Channel channel);
// "me" / "others", the JSON form.
std::string_view json_name(Channel channel);

// One resampled block from a source: mono, 16 kHz, never empty.
struct AudioChunk {
  std::vector<float> samples;
  // When the chunk's first sample was taken, in ms since the capture's start instant: a device's
  // block is stamped with its arrival less its length (never before the block ahead of it). Every
  // consumer reads it as the start.
  std::uint64_t timestamp_ms = 0;
  Channel channel = Channel::Me;
  // The first chunk after the source broke off (its device changed, vanished or came back): its
  // samples do not continue the chunk before.
  bool resumed = false;
};

// The monotonic clock of a capture's time line.
using CaptureClock = std::chrono::steady_clock;

// The sending end of the audio queue that both sources feed.
using AudioSender = Sender<AudioChunk>;

// Why the segmenter ended a segment: whether the speech in it may go on in the next one.
enum class SegmentEnd : std::uint8_t {
  Pause,  // the speaker paused: the utterance is over
  Limit,  // cut at the length limit while speech went on: the next segment continues it
  Input,  // the channel's input ended or broke off
};

// A stretch of one channel judged to hold speech.
struct Segment {
  std::vector<float> samples;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // start_ms + samples / 16
  SegmentEnd ended_by = SegmentEnd::Input;
};

// The CPU time a channel's speaker labels took: embedding and clustering, over its segments.
struct SpeakerLabelCost {
  std::size_t segments = 0;
  double cpu_seconds = 0;
};

struct TranscriptSegment {
  Channel channel = Channel::Me;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  // Who spoke: "me", "others-1", "others-2", …; absent when speakers are not labelled.
  std::optional<std::string> speaker;

  bool operator==(const TranscriptSegment&) const = default;
};

enum class CaptureStatus : std::uint8_t {
  Idle = 0,
  Starting = 1,
  Recording = 2,
  Finalizing = 3,
  Error = 4,
};

std::string_view json_name(CaptureStatus status);

enum class CaptureErrorKind : std::uint8_t {
  NoDefaultInputDevice,
  AudioDevice,
  CoreAudio,
  ModelDownload,
  ChecksumMismatch,
  Whisper,
  NotRunning,
  SpeakerModel,
};

// The engine's one error type. `message` carries the payload of the variants that have one;
// a checksum mismatch carries the two digests instead.
struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::NotRunning;
  std::string message;
  std::string expected_digest;
  std::string actual_digest;

  static CaptureError no_default_input_device() { return {CaptureErrorKind::NoDefaultInputDevice, {}, {}, {}}; }
  static CaptureError audio_device(std::string m) { return {CaptureErrorKind::AudioDevice, std::move(m), {}, {}}; }
  static CaptureError core_audio(std::string m) { return {CaptureErrorKind::CoreAudio, std::move(m), {}, {}}; }
  static CaptureError model_download(std::string m) { return {CaptureErrorKind::ModelDownload, std::move(m), {}, {}}; }
  static CaptureError checksum_mismatch(std::string expected, std::string actual) {
    return {CaptureErrorKind::ChecksumMismatch, {}, std::move(expected), std::move(actual)};
  }
  static CaptureError whisper(std::string m) { return {CaptureErrorKind::Whisper, std::move(m), {}, {}}; }
  static CaptureError not_running() { return {CaptureErrorKind::NotRunning, {}, {}, {}}; }
  static CaptureError speaker_model(std::string m) { return {CaptureErrorKind::SpeakerModel, std::move(m), {}, {}}; }

  // The fixed English text form, e.g. "whisper error: inference failed: ...".
  std::string to_string() const;

  bool operator==(const CaptureError&) const = default;
};

template <typename T>
using Result = std::expected<T, CaptureError>;

// What a running capture hands to its caller.
struct CaptureEvent {
  struct Transcript {
    TranscriptSegment segment;
  };
  struct Level {
    Channel channel = Channel::Me;
    float level = 0.0f;  // 0.0 .. 1.0
  };
  struct ChannelFinished {
    Channel channel = Channel::Me;
    // False: some of the channel's audio was not transcribed (its model never came); it waits in
    // the capture's spool.
    bool complete = true;
    // What its speaker labels cost (nothing without labels).
    SpeakerLabelCost labels;
  };
  // A channel's transcriber has fallen behind (more than 20 s of audio wait for it), is still
  // behind with a new figure, or has caught up again.
  struct Behind {
    Channel channel = Channel::Me;
    bool behind = false;
    std::uint64_t waiting_ms = 0;
  };

  std::variant<Transcript, Level, ChannelFinished, Behind> value;
};

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// JSON forms sent to the web page. Keys keep their documented order.
nlohmann::ordered_json to_json(Channel channel);
nlohmann::ordered_json to_json(CaptureStatus status);
nlohmann::ordered_json to_json(const TranscriptSegment& segment);

}  // namespace meeting_capture
