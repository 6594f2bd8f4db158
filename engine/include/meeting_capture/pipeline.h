// The capture pipeline: two audio sources, one ingest thread that measures levels, spools and
// segments both channels, one transcriber thread per channel, wired by unbounded queues and
// reporting through one event callback.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "meeting_capture/provider.h"
#include "meeting_capture/speakers.h"
#include "meeting_capture/transcriber.h"
#include "meeting_capture/types.h"
#include "meeting_capture/whisper_provider.h"

namespace meeting_capture {

namespace detail {
class StopSignal;
class FetchesAtStop;
}

// Called from the ingest thread and both transcriber threads, possibly at the same time.
using EventCallback = std::function<void(CaptureEvent)>;

// A running source. Releasing it stops the source and releases its queue sender.
class SourceHandle {
 public:
  virtual ~SourceHandle() = default;
  // An orderly stop that can report a failure; the source is stopped either way.
  virtual Result<void> stop() { return {}; }
};

// Where the two channels come from: the audio server by default, files in tests and tools.
class SourceFactory {
 public:
  virtual ~SourceFactory() = default;
  virtual Result<std::unique_ptr<SourceHandle>> start_mic(AudioSender sender, CaptureClock::time_point started_at) = 0;
  virtual Result<std::unique_ptr<SourceHandle>> start_system(AudioSender sender,
                                                             CaptureClock::time_point started_at) = 0;
  // Devices, which may stop delivering without a word (a monitor while nothing plays). Sources
  // that deliver every sample of their stream until it ends (files) say no: the capture then
  // never waits on the wall clock, and the same input gives the same output every run.
  virtual bool live() const { return true; }
};

// The microphone and the system output of the audio server.
std::shared_ptr<SourceFactory> audio_server_sources();

struct CaptureParams {
  std::filesystem::path model_path;      // the verified Whisper or Parakeet model
  // Automatic: the model file's kind decides (the capture service downloads the model the
  // hardware calls for); an explicit choice refuses a file of the other kind.
  Transcriber transcriber = Transcriber::Automatic;
  std::filesystem::path vad_model_path;  // the Silero voice detector model
  std::optional<std::string> language;   // absent: detected per segment
  // Off only to measure what the models say over silence and noise.
  bool hold_back_stock_phrases = true;
  std::shared_ptr<SourceFactory> sources = audio_server_sources();
  // Removes what the loudspeakers play ("others") from the microphone ("me") before it is
  // measured and segmented, so the other side's voice from the speakers never becomes "me".
  bool echo_cancellation = true;
  // Each segment is transcribed inside a window of its channel's audio: up to this much of the
  // same utterance before it, and after a cut made while speech went on, up to this much of what
  // follows (the segment waits for it). A segment's event carries the words spoken in its own
  // audio.
  // Chosen by measurement with the real models (quality/run.sh): with 2 s before, Parakeet gave
  // nothing for some windows cut in mid-speech and lost 43 words at seams; with 4 s, 1 word, for
  // 7% more CPU. 10 s before costs 34% more for no further gain.
  std::uint32_t context_before_ms = 4000;
  std::uint32_t context_after_ms = 1000;  // less is taken as 1000
  // With Whisper, when segments of a channel wait for its transcriber, their windows go into one
  // transcription, up to this much audio (Whisper's window is 30 s), and each segment still gets
  // its own event with the words spoken in it. Without a backlog each segment goes alone; 0
  // never joins. Parakeet never joins: each segment is transcribed alone in its window, so its
  // text does not depend on the load.
  std::uint32_t max_joined_audio_ms = 28000;
  // Where the capture's audio is written as it comes ("me.flac", "others.flac"; the folder is made
  // private to the user). A transcriber that falls behind reads its waiting audio back from there
  // instead of holding it in memory. Empty: no spool, and all waiting audio stays in memory.
  std::filesystem::path spool_folder;
  // Hears an earlier capture's spool folder again instead of recording: no device is opened, both
  // channels' files are segmented and transcribed as fast as the models go (echo cancellation
  // was done when they were written), and the capture ends by itself with one ChannelFinished each.
  bool replay_spool = false;
  // How much of a channel's waiting audio may wait in memory; beyond it, what is already in the
  // spool waits there (at 16 kHz, 60 s are some 4 MB of windows).
  std::uint32_t waiting_in_memory_ms = 60000;
  // The speaker network (ONNX). Given, every segment carries its speaker: "me" on the microphone,
  // "others-1", "others-2", … by voice on the system output. Empty, or a file that cannot be
  // loaded (one line on standard error), and the capture runs without labels.
  std::filesystem::path speaker_model_path;
  SpeakerClusterParams speaker_clusters;

  // A model that may not be on the disk yet (a download, say): returns its file once it is there,
  // or why it could not be had.
  using ModelFetch = std::function<Result<std::filesystem::path>()>;
  // Given, the transcription and detector fetches take the place of their files above, and the
  // capture records from its start whatever the models are doing: it segments and transcribes what
  // it recorded, in order, once they are there. A voice detector or transcription model that
  // cannot be had is said on standard error and tried again every `model_retry` while the capture
  // records, and once more after its stop. Not given, the files are loaded before the capture
  // starts, and one that does not load fails the start. A speaker model file labels from the first
  // segment on; without one, the fetched speaker model labels from when it is there.
  ModelFetch fetch_model;
  ModelFetch fetch_vad_model;
  ModelFetch fetch_speaker_model;
  std::chrono::milliseconds model_retry{30000};

  // Seams for tests; the defaults are the real steps.
  std::function<Result<std::shared_ptr<const TranscriptionModel>>(const std::filesystem::path&, Transcriber)>
      load_model = load_transcription_model;
  std::function<Result<std::unique_ptr<TranscriptionProvider>>(const TranscriptionModel&, Channel)> create_provider =
      default_provider;
  std::function<Result<std::unique_ptr<SpeakerEmbedder>>(const std::filesystem::path&)> load_speaker_embedder =
      default_speaker_embedder;

  static Result<std::unique_ptr<TranscriptionProvider>> default_provider(const TranscriptionModel& model, Channel);
  static Result<std::unique_ptr<SpeakerEmbedder>> default_speaker_embedder(const std::filesystem::path& onnx_file);
};

// One running capture. Move-only; owned by the caller.
class MeetingCapture {
 public:
  // Opens both sources, loads the models (or starts fetching them) and starts the threads; on any
  // failure everything opened so far is undone and the error returned.
  static Result<MeetingCapture> start(CaptureParams params, EventCallback on_event);

  // Stops the sources and waits for the ingest thread to flush; the transcribers work off their
  // queues on their own and end with one ChannelFinished each. Where the spool holds both
  // channels, a model still being fetched is not waited for: the channels end without it, not
  // complete, and their audio waits in the spool.
  void stop() &&;

  MeetingCapture(MeetingCapture&&) noexcept = default;
  MeetingCapture& operator=(MeetingCapture&&) = delete;
  // Without stop: the sources are released and the threads run on until their queues close.
  ~MeetingCapture();

  CaptureClock::time_point started_at() const { return started_at_; }

 private:
  MeetingCapture() = default;

  std::array<std::thread, 2> transcribers_;  // indexed by Channel
  std::thread model_loader_;
  CaptureClock::time_point started_at_{};
  std::shared_ptr<detail::StopSignal> stop_;
  std::shared_ptr<detail::FetchesAtStop> fetches_;  // null: the stop waits for the models
  std::unique_ptr<SourceHandle> mic_;
  std::unique_ptr<SourceHandle> system_;
  std::thread ingest_;
};

// Root mean square of the samples, at most 1.0; 0.0 for none.
float rms(std::span<const float> samples);

// Whether a transcribed text goes to the application. Holds back texts that are empty after
// trimming, texts that are nothing but a stock phrase Whisper hallucinates on silence
// (thanks, sign-offs, subtitle credits) and texts that are nothing but its notes of sounds
// ("[BLANK_AUDIO]", "(audience laughs)", "♪"). Invalid UTF-8 bytes count as U+FFFD.
bool should_emit_transcript(std::string_view text);

}  // namespace meeting_capture
