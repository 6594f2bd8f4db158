#include "meeting_capture/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>
#include <utility>

#include "meeting_capture/audio/mic.h"
#include "meeting_capture/audio/system.h"
#include "meeting_capture/vad.h"
#include "compute_backends.h"
#include "echo/echo_canceller.h"
#include "speakers/speaker_labeller.h"
#include "transcription/context_windows.h"
#include "transcription/segment_batch.h"
#include "transcription/transcription_backlog.h"

namespace meeting_capture {
namespace {

using namespace std::chrono_literals;
using SharedCallback = std::shared_ptr<const EventCallback>;

constexpr auto kIngestWait = 200ms;
constexpr auto kLevelInterval = 100ms;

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

using detail::WindowedSegment;

struct IngestState {
  Receiver<AudioChunk> audio;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Sender<WindowedSegment> me;
  Sender<WindowedSegment> others;
  std::shared_ptr<detail::TranscriptionBacklog> me_backlog;
  std::shared_ptr<detail::TranscriptionBacklog> others_backlog;
  std::unique_ptr<VoiceDetector> me_detector;
  std::unique_ptr<VoiceDetector> others_detector;
  detail::ContextParams context;
  SharedCallback on_event;
  std::unique_ptr<detail::EchoCanceller> echo_canceller;  // null when turned off
};

struct TranscriberState {
  Channel channel;
  Receiver<WindowedSegment> segments;
  std::shared_ptr<detail::TranscriptionBacklog> backlog;
  std::size_t max_joined_samples;  // 0: each segment alone while the channel keeps up
  std::size_t catch_up_joined_samples;  // how much is joined once it has fallen behind
  std::unique_ptr<TranscriptionProvider> provider;
  std::optional<std::string> language;
  SharedCallback on_event;
  bool labelled = false;  // segments carry their speaker
  std::unique_ptr<detail::SpeakerLabeller> speakers;  // "others" only
};

// The segment's own audio within its window.
std::span<const float> own_audio(const WindowedSegment& segment) {
  const auto at = [&](std::uint64_t ms) {
    return std::min<std::size_t>(static_cast<std::size_t>(ms - std::min(ms, segment.audio_start_ms)) * 16, segment.audio.size());
  };
  const std::size_t begin = at(segment.start_ms);
  return std::span<const float>(segment.audio).subspan(begin, std::max(begin, at(segment.end_ms)) - begin);
}

void run_ingest(IngestState state) {
  detail::WindowedSegmenter me(std::move(state.me_detector), state.context);
  detail::WindowedSegmenter others(std::move(state.others_detector), state.context);
  CaptureClock::time_point level_timers[2] = {CaptureClock::now(), CaptureClock::now()};

  // A gone transcriber drops what it is sent.
  const auto hand_on = [&](Channel channel, std::vector<WindowedSegment> segments) {
    const bool is_others = channel == Channel::Others;
    auto& backlog = is_others ? *state.others_backlog : *state.me_backlog;
    for (auto& segment : segments)
      if (backlog.admit(segment)) (is_others ? state.others : state.me).send(std::move(segment));
  };
  // A chunk as the page and the segmenter see it: measured, then segmented.
  const auto take = [&](const AudioChunk& chunk) {
    const bool is_others = chunk.channel == Channel::Others;
    auto& timer = level_timers[is_others ? 1 : 0];
    if (const auto now = CaptureClock::now(); now - timer >= kLevelInterval) {
      timer = now;
      (*state.on_event)(CaptureEvent{CaptureEvent::Level{chunk.channel, rms(chunk.samples)}});
    }
    // A resumed chunk (a new device, or the same one after a gap) ends what was heard before; the
    // new run starts at its stamp.
    hand_on(chunk.channel, (is_others ? others : me).push(chunk.timestamp_ms, chunk.samples, chunk.resumed));
  };
  const auto take_all = [&](const std::vector<AudioChunk>& chunks) {
    for (const auto& chunk : chunks) take(chunk);
  };

  for (;;) {
    std::optional<AudioChunk> chunk;
    const ReceiveStatus status = state.audio.receive_for(kIngestWait, chunk);
    if (status == ReceiveStatus::Closed) break;
    const auto now = CaptureClock::now();
    if (status == ReceiveStatus::TimedOut) {
      if (state.echo_canceller) take_all(state.echo_canceller->release(now));
      // Looked at only when no chunk came: while audio flows, the loop runs on.
      if (state.stop_flag->load(std::memory_order_relaxed)) break;
      continue;
    }
    if (!state.echo_canceller) {
      take(*chunk);
    } else if (chunk->channel == Channel::Me) {
      take_all(state.echo_canceller->process_near(std::move(*chunk), now));
    } else {
      state.echo_canceller->add_reference(*chunk, now);
      take_all(state.echo_canceller->release(now));
      take(*chunk);
    }
  }

  if (state.echo_canceller) take_all(state.echo_canceller->flush());
  hand_on(Channel::Me, me.flush());
  hand_on(Channel::Others, others.flush());
  state.me_backlog->report_given_up();
  state.others_backlog->report_given_up();
  state.others.reset();
  state.me.reset();
  state.stop_flag.reset();
  state.audio.reset();
}

void report_failure(Channel channel, const CaptureError& error) {
  std::fprintf(stderr, "[pipeline] transcription failed for %s segment: %s\n", std::string(log_name(channel)).c_str(),
               error.to_string().c_str());
}

// A channel whose waiting segments hold more audio than this has fallen behind.
constexpr std::uint64_t kBehindMs = 20000;

std::uint64_t waiting_audio_ms(const std::deque<WindowedSegment>& waiting) {
  std::uint64_t total = 0;
  for (const auto& segment : waiting) total += segment.end_ms - segment.start_ms;
  return total;
}

void run_transcriber(TranscriberState state) {
  const std::optional<std::string_view> language =
      state.language ? std::optional<std::string_view>(*state.language) : std::nullopt;
  const auto emit = [&](const WindowedSegment& segment, std::string text) {
    if (!should_emit_transcript(text)) return;
    std::optional<std::string> speaker;
    if (state.labelled) speaker = state.speakers ? state.speakers->label(own_audio(segment)) : std::string("me");
    (*state.on_event)(CaptureEvent{CaptureEvent::Transcript{
        TranscriptSegment{state.channel, segment.start_ms, segment.end_ms, std::move(text), std::move(speaker)}}});
  };
  // The words of one call go to the segments they were spoken in.
  const auto transcribe = [&](const detail::SegmentBatch& batch) -> Result<void> {
    auto words = state.provider->transcribe(batch.audio(), language);
    if (!words) return std::unexpected(words.error());
    auto texts = batch.texts(*words);
    for (std::size_t i = 0; i < texts.size(); ++i) emit(batch.segments()[i], std::move(texts[i]));
    return {};
  };

  const auto transcribe_or_report = [&](const detail::SegmentBatch& batch) {
    const auto done = transcribe(batch);
    if (done) return;
    const auto& segments = batch.segments();
    if (segments.size() == 1) {
      report_failure(state.channel, done.error());
      return;
    }
    // One at a time, so that a failure costs only the segment that fails.
    std::fprintf(stderr, "[pipeline] joined transcription of %zu %s segments failed (%s); transcribing them one by one\n",
                 segments.size(), std::string(log_name(state.channel)).c_str(), done.error().to_string().c_str());
    for (const auto& one : segments)
      if (const auto alone = transcribe(detail::SegmentBatch(one)); !alone) report_failure(state.channel, alone.error());
  };

  std::deque<WindowedSegment> waiting;  // received, not yet transcribed
  bool said_behind = false;
  for (;;) {
    if (waiting.empty()) {
      auto segment = state.segments.receive();
      if (!segment) break;
      waiting.push_back(std::move(*segment));
    }
    while (auto more = state.segments.try_receive()) waiting.push_back(std::move(*more));
    // What else of this channel is waiting goes into the same transcription: always where the
    // model gains by it, otherwise only once the channel has fallen too far behind.
    std::size_t join_limit = state.max_joined_samples;
    if (join_limit == 0 && state.catch_up_joined_samples > 0 && waiting_audio_ms(waiting) > kBehindMs) {
      join_limit = state.catch_up_joined_samples;
      if (!std::exchange(said_behind, true))
        std::fprintf(stderr, "[pipeline] %s: %llu s of audio wait for transcription; joining waiting segments while behind\n",
                     std::string(log_name(state.channel)).c_str(),
                     static_cast<unsigned long long>(waiting_audio_ms(waiting) / 1000));
    }
    detail::SegmentBatch batch(std::move(waiting.front()));
    waiting.pop_front();
    while (join_limit > 0 && !waiting.empty() && batch.add(waiting.front(), join_limit)) waiting.pop_front();
    transcribe_or_report(batch);
    for (const auto& segment : batch.segments()) state.backlog->done(segment);
  }
  (*state.on_event)(CaptureEvent{CaptureEvent::ChannelFinished{state.channel}});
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
  return meeting_capture::load_speaker_embedder(onnx_file, default_inference_threads());
}

Result<MeetingCapture> MeetingCapture::start(CaptureParams params, EventCallback on_event) {
  const auto started_at = CaptureClock::now();
  auto [audio_sender, audio_receiver] = make_queue<AudioChunk>();
  MeetingCapture capture;
  capture.started_at_ = started_at;

  auto mic = params.sources->start_mic(audio_sender, capture.started_at_);
  if (!mic) return std::unexpected(mic.error());
  auto system = params.sources->start_system(audio_sender, capture.started_at_);
  if (!system) return std::unexpected(system.error());  // the microphone goes with `mic`
  capture.mic_ = std::move(*mic);
  capture.system_ = std::move(*system);
  audio_sender.reset();  // only the two sources hold a sending end now

  // From here on an early return releases the system source, then the microphone, then the
  // queue: `capture` owns the sources, and members go in reverse order of declaration.
  auto model = params.load_model(params.model_path, params.transcriber);
  if (!model) return std::unexpected(model.error());
  std::fprintf(stderr, "[%s] transcribing on %s\n", std::string((*model)->name()).c_str(),
               detail::transcribing_device().c_str());
  auto me_detector = SileroDetector::load(params.vad_model_path);
  if (!me_detector) return std::unexpected(me_detector.error());
  auto others_detector = SileroDetector::load(params.vad_model_path);
  if (!others_detector) return std::unexpected(others_detector.error());

  std::unique_ptr<detail::EchoCanceller> echo_canceller;
  if (params.echo_cancellation) {
    detail::EchoCanceller::Params echo;
    if (params.sources->live()) echo.reference_quiet_after = detail::EchoCanceller::kLiveReferenceQuiet;
    auto created = detail::EchoCanceller::create(echo);
    if (!created) return std::unexpected(created.error());
    echo_canceller = std::move(*created);
  }
  std::fprintf(stderr, "[pipeline] echo cancellation %s\n", echo_canceller ? "on" : "off");

  auto callback = std::make_shared<const EventCallback>(std::move(on_event));
  auto [me_sender, me_receiver] = make_queue<WindowedSegment>();
  auto [others_sender, others_receiver] = make_queue<WindowedSegment>();
  auto me_provider = params.create_provider(**model, Channel::Me);
  if (!me_provider) return std::unexpected(me_provider.error());
  auto others_provider = params.create_provider(**model, Channel::Others);
  if (!others_provider) return std::unexpected(others_provider.error());
  // Labels are an addition: a speaker model that cannot be loaded never stops a capture.
  std::unique_ptr<detail::SpeakerLabeller> speakers;
  if (!params.speaker_model_path.empty()) {
    if (auto embedder = params.load_speaker_embedder(params.speaker_model_path)) {
      speakers = std::make_unique<detail::SpeakerLabeller>(std::move(*embedder), params.speaker_clusters);
    } else {
      std::fprintf(stderr, "[speakers] %s; transcribing without speaker labels\n", embedder.error().to_string().c_str());
    }
  }
  const bool labelled = speakers != nullptr;
  capture.stop_flag_ = std::make_shared<std::atomic<bool>>(false);

  auto me_backlog = std::make_shared<detail::TranscriptionBacklog>(Channel::Me, params.max_waiting_audio_ms);
  auto others_backlog = std::make_shared<detail::TranscriptionBacklog>(Channel::Others, params.max_waiting_audio_ms);
  auto ingest_state = std::make_unique<IngestState>(IngestState{
      std::move(audio_receiver), capture.stop_flag_, std::move(me_sender), std::move(others_sender), me_backlog,
      others_backlog, std::move(*me_detector), std::move(*others_detector),
      detail::ContextParams{params.context_before_ms, params.context_after_ms}, callback,
      std::move(echo_canceller)});
  const std::size_t catch_up_joined_samples = std::size_t{params.max_joined_audio_ms} * 16;
  const std::size_t max_joined_samples = (*model)->joins_waiting_segments() ? catch_up_joined_samples : 0;
  auto me_state = std::make_unique<TranscriberState>(TranscriberState{Channel::Me, std::move(me_receiver), me_backlog,
                                                                     max_joined_samples, catch_up_joined_samples,
                                                                     std::move(*me_provider),
                                                                     params.language, callback, labelled, nullptr});
  auto others_state = std::make_unique<TranscriberState>(
      TranscriberState{Channel::Others, std::move(others_receiver), others_backlog, max_joined_samples, catch_up_joined_samples,
                       std::move(*others_provider),
                       std::move(params.language), callback, labelled, std::move(speakers)});

  auto ingest = spawn(&run_ingest, ingest_state);
  if (!ingest) return std::unexpected(ingest.error());
  capture.ingest_ = std::move(*ingest);
  for (auto* state : {&me_state, &others_state}) {
    auto thread = spawn(&run_transcriber, *state);
    if (!thread) {
      // Undo: with the sources gone the ingest thread sees its queue close and ends, and so does
      // a transcriber already running once the ingest thread releases its queue.
      std::move(capture).stop();
      if (capture.transcriber_me_.joinable()) capture.transcriber_me_.join();
      return std::unexpected(thread.error());
    }
    (state == &me_state ? capture.transcriber_me_ : capture.transcriber_others_) = std::move(*thread);
  }
  return capture;  // the model's own share goes here; the providers keep theirs
}

void MeetingCapture::stop() && {
  mic_.reset();
  if (system_) (void)system_->stop();  // a failed stop is ignored: the source is down either way
  system_.reset();
  if (stop_flag_) stop_flag_->store(true, std::memory_order_relaxed);
  if (ingest_.joinable()) ingest_.join();
}

MeetingCapture::~MeetingCapture() {
  // Without stop the ingest thread ends when the audio queue closes; nobody waits for it.
  system_.reset();
  mic_.reset();
  for (auto* thread : {&ingest_, &transcriber_me_, &transcriber_others_})
    if (thread->joinable()) thread->detach();
}

}  // namespace meeting_capture
