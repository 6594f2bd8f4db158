#include "meeting_capture/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "compute_backends.h"
#include "meeting_capture/audio/mic.h"
#include "meeting_capture/audio/system.h"
#include "meeting_capture/spool.h"
#include "meeting_capture/vad.h"
#include "pipeline/ingest.h"
#include "pipeline/model_loader.h"
#include "pipeline/transcriber_thread.h"
#include "spool/spool_writer.h"

namespace meeting_capture {
namespace {

using detail::WindowedSegment;

class MicSource final : public SourceHandle {
 public:
  explicit MicSource(MicStream stream) : stream_(std::move(stream)) {}

 private:
  MicStream stream_;
};

class SystemSource final : public SourceHandle {
 public:
  explicit SystemSource(SystemCaptureHandle handle) : handle_(std::move(handle)) {}
  Result<void> stop() override { return std::move(handle_).stop(); }

 private:
  SystemCaptureHandle handle_;
};

class AudioServerSources final : public SourceFactory {
 public:
  Result<std::unique_ptr<SourceHandle>> start_mic(AudioSender sender, CaptureClock::time_point started_at) override {
    auto stream = start_mic_capture(std::move(sender), started_at);
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<MicSource>(std::move(*stream));
  }
  Result<std::unique_ptr<SourceHandle>> start_system(AudioSender sender, CaptureClock::time_point started_at) override {
    auto handle = start_system_capture(std::move(sender), started_at);
    if (!handle) return std::unexpected(handle.error());
    return std::make_unique<SystemSource>(std::move(*handle));
  }
};

// The channel's spool file, or none (one line says why).
std::unique_ptr<detail::SpoolWriter> open_spool(const std::filesystem::path& folder, Channel channel) {
  if (folder.empty()) return nullptr;
  auto writer = detail::SpoolWriter::create(spool_file(folder, channel), channel);
  if (writer) return std::move(*writer);
  std::fprintf(stderr, "[spool] %s: %s; its audio is kept in memory only\n", std::string(log_name(channel)).c_str(),
               writer.error().message.c_str());
  return nullptr;
}

CaptureParams::ModelFetch fetch_or_file(CaptureParams::ModelFetch fetch, const std::filesystem::path& file) {
  if (fetch) return fetch;
  return [file]() -> Result<std::filesystem::path> { return file; };
}

// Starts `body(std::move(state))` on a new thread. The state stays with the caller if the
// thread cannot be created.
template <typename State>
Result<std::thread> spawn(void (*body)(State), std::unique_ptr<State>& state) {
  try {
    State* raw = state.get();
    std::thread thread([body, raw] { body(std::move(*std::unique_ptr<State>(raw))); });
    state.release();
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(CaptureError::audio_device(std::string("could not start a capture thread: ") + e.what()));
  }
}

}  // namespace

std::shared_ptr<SourceFactory> audio_server_sources() { return std::make_shared<AudioServerSources>(); }

Result<std::unique_ptr<TranscriptionProvider>> CaptureParams::default_provider(const TranscriptionModel& model, Channel) {
  return model.make_provider(default_inference_threads());
}

Result<std::unique_ptr<SpeakerEmbedder>> CaptureParams::default_speaker_embedder(const std::filesystem::path& onnx_file) {
  return meeting_capture::load_speaker_embedder(onnx_file, kSpeakerThreads);
}

Result<MeetingCapture> MeetingCapture::start(CaptureParams params, EventCallback on_event) {
  const bool fetching = params.fetch_model || params.fetch_vad_model;
  auto callback = std::make_shared<const EventCallback>(std::move(on_event));
  auto stop = std::make_shared<detail::StopSignal>();
  const detail::ContextParams context{params.context_before_ms, params.context_after_ms};
  detail::ModelLoaderState loader{fetch_or_file(params.fetch_vad_model, params.vad_model_path),
                                  fetch_or_file(params.fetch_model, params.model_path),
                                  params.speaker_model_path,
                                  params.fetch_speaker_model,
                                  params.transcriber,
                                  params.load_model,
                                  params.create_provider,
                                  params.load_speaker_embedder,
                                  params.speaker_clusters,
                                  params.max_joined_audio_ms,
                                  {}, {}, {},
                                  stop,
                                  params.model_retry,
                                  nullptr};
  auto [audio_sender, audio_receiver] = make_queue<AudioChunk>();
  auto ingest_state = std::make_unique<detail::IngestState>(
      detail::IngestState{std::move(audio_receiver), stop, {}, callback, nullptr});
  std::unique_ptr<detail::TranscriberState> transcriber_states[2];
  for (const Channel channel : {Channel::Me, Channel::Others}) {
    const auto i = static_cast<std::size_t>(channel);
    auto [sender, receiver] = make_queue<WindowedSegment>();
    auto backlog = std::make_shared<detail::TranscriptionBacklog>();
    auto& ingest = ingest_state->channels[i];
    ingest = std::make_unique<detail::ChannelIngest>(channel, context, std::move(sender), backlog,
                                                     params.waiting_in_memory_ms);
    if (params.replay_spool) {
      // Heard again to its end, breaking where it broke when it was recorded.
      if (std::error_code ec; std::filesystem::exists(spool_file(params.spool_folder, channel), ec)) {
        ingest->spool_file = spool_file(params.spool_folder, channel);
        auto lines = read_spool_lines(ingest->spool_file);
        if (!lines)
          std::fprintf(stderr, "[spool] %s: %s; heard as one line\n", std::string(log_name(channel)).c_str(),
                       lines.error().message.c_str());
        ingest->lines = lines ? std::move(*lines) : std::vector<SpoolLine>{SpoolLine{}};
      }
    } else if ((ingest->spool = open_spool(params.spool_folder, channel))) {
      ingest->spool_file = ingest->spool->file();
      ingest->spool_progress = ingest->spool->progress();
    }
    loader.detectors[i] = ingest->detector;
    loader.setups[i] = std::make_shared<detail::Handover<detail::TranscriberSetup>>();
    loader.labels[i] = std::make_shared<detail::Handover<std::unique_ptr<detail::SpeakerLabeller>>>();
    transcriber_states[i] = std::make_unique<detail::TranscriberState>(detail::TranscriberState{
        channel, std::move(receiver), std::move(backlog), loader.setups[i], loader.labels[i], params.language,
        params.hold_back_stock_phrases, callback, ingest->spool_file, ingest->spool_progress, ingest->heard_all});
  }
  // Where the spool holds both channels, a stop leaves a model still to be fetched to a later run.
  const bool all_spooled =
      std::ranges::all_of(ingest_state->channels, [](const auto& ingest) { return ingest->spool != nullptr; });
  if (fetching && all_spooled) loader.at_stop = std::make_shared<detail::FetchesAtStop>(loader.detectors, loader.setups);
  if (params.echo_cancellation && !params.replay_spool) {
    detail::EchoCanceller::Params echo;
    if (params.sources->live()) echo.reference_quiet_after = detail::EchoCanceller::kLiveReferenceQuiet;
    auto created = detail::EchoCanceller::create(echo);
    if (!created) return std::unexpected(created.error());
    ingest_state->echo_canceller = std::move(*created);
  }
  std::fprintf(stderr, "[pipeline] echo cancellation %s\n", ingest_state->echo_canceller ? "on" : "off");

  MeetingCapture capture;
  capture.started_at_ = CaptureClock::now();
  capture.stop_ = stop;
  capture.fetches_ = loader.at_stop;
  if (params.replay_spool) audio_sender.reset();  // nothing comes but the spool
  auto mic = audio_sender ? params.sources->start_mic(audio_sender, capture.started_at_) : nullptr;
  if (!mic) return std::unexpected(mic.error());
  auto system = audio_sender ? params.sources->start_system(audio_sender, capture.started_at_) : nullptr;
  if (!system) return std::unexpected(system.error());  // the microphone goes with `mic`
  capture.mic_ = std::move(*mic);
  capture.system_ = std::move(*system);
  audio_sender.reset();  // only the two sources hold a sending end now

  // From here on an early return releases the system source, then the microphone, then the
  // queue: `capture` owns the sources, and members go in reverse order of declaration.
  // Model files are loaded before anything is heard: one that does not load fails the start.
  if (!fetching)
    if (auto loaded = detail::load_models_once(loader); !loaded) return std::unexpected(loaded.error());
  auto ingest = spawn(&detail::run_ingest, ingest_state);
  if (!ingest) return std::unexpected(ingest.error());
  capture.ingest_ = std::move(*ingest);
  for (auto& state : transcriber_states) {
    const Channel channel = state->channel;
    auto thread = spawn(&detail::run_transcriber, state);
    if (!thread) {
      // Undo: no model will come, so with the sources gone the ingest thread sees its queue close
      // and ends, and so does a transcriber already running once the ingest thread releases its
      // queue.
      detail::give_up_models(loader);
      std::move(capture).stop();
      for (auto& started : capture.transcribers_)
        if (started.joinable()) started.join();
      return std::unexpected(thread.error());
    }
    capture.transcribers_[static_cast<std::size_t>(channel)] = std::move(*thread);
  }
  if (fetching) {
    auto loader_state = std::make_unique<detail::ModelLoaderState>(std::move(loader));
    auto thread = spawn(&detail::load_models_while_recording, loader_state);
    if (!thread) {
      detail::give_up_models(*loader_state);
      std::move(capture).stop();
      return std::unexpected(thread.error());
    }
    capture.model_loader_ = std::move(*thread);
  }
  return capture;
}

void MeetingCapture::stop() && {
  mic_.reset();
  if (system_) (void)system_->stop();  // a failed stop is ignored: the source is down either way
  system_.reset();
  if (stop_) stop_->stop();
  if (fetches_) fetches_->stop();
  if (ingest_.joinable()) ingest_.join();
}

MeetingCapture::~MeetingCapture() {
  // Without stop the ingest thread ends when the audio queue closes; nobody waits for it, nor for
  // the transcribers or a model still being fetched.
  system_.reset();
  mic_.reset();
  if (stop_) stop_->stop();
  for (auto* thread : {&ingest_, &transcribers_[0], &transcribers_[1], &model_loader_})
    if (thread->joinable()) thread->detach();
}

}  // namespace meeting_capture
