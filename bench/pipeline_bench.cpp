// Pipeline figures: CPU per hour of meeting without Whisper, end-to-end overhead against
// whisper.cpp called directly, and the latency from the end of an utterance to its transcript.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <thread>

#include "direct_whisper.h"

#include "file_sources.h"
#include "meeting_capture/pipeline.h"
#include "meeting_capture/resample.h"
#include "cpu_time.h"
#include "support/audio_fixtures.h"
#include "support/manual_sources.h"
#include "support/test_models.h"

namespace mc = meeting_capture;
using namespace std::chrono_literals;

namespace {

using bench::cpu_seconds;

// Counts ChannelFinished and stamps Transcript arrivals.
struct Events {
  // Guards `finished` and `transcripts`; the callback writes both under it, and a reader must hold
  // it too.
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  std::vector<mc::CaptureClock::time_point> transcripts;
  // The returned callback holds a plain pointer to this object, so an Events must stay in place
  // and outlive the capture that calls it.
  mc::EventCallback callback() {
    return [this](mc::CaptureEvent e) {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<mc::CaptureEvent::ChannelFinished>(e.value)) ++finished;
      // Stamped on arrival with CaptureClock, the same clock that gives the end of the utterance
      // in the latency benchmark, so the two can be subtracted.
      if (std::holds_alternative<mc::CaptureEvent::Transcript>(e.value)) transcripts.push_back(mc::CaptureClock::now());
      changed.notify_all();
    };
  }
  // Blocks until both channels have reported their end. The predicate looks at the count first, so
  // events that came before this call are not missed; there is no time limit.
  void wait_finished() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
  }
};

// A provider that times (and optionally skips) the work it wraps, and keeps the segments.
class TimedProvider final : public mc::TranscriptionProvider {
 public:
  // `seconds`, `kept` and `mutex` belong to the caller and must outlive the provider. A null
  // `inner` turns transcription off, and a null `kept` means that no segments are stored.
  TimedProvider(std::unique_ptr<mc::TranscriptionProvider> inner, std::atomic<double>& seconds,
                std::vector<std::vector<float>>* kept, std::mutex& mutex)
      : inner_(std::move(inner)), seconds_(seconds), kept_(kept), mutex_(mutex) {}
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view> language) override {
    // Without an inner provider the segment is dropped with an empty result, before anything is
    // stored or timed.
    if (!inner_) return mc::Transcription{};
    if (kept_) {
      std::lock_guard lock(mutex_);
      // The span is only a view of the caller's samples, so they are copied to be replayed later.
      kept_->emplace_back(samples.begin(), samples.end());
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Runs outside the mutex, which is released after the copy; holding it here would make the two
    // channels transcribe one after the other.
    auto text = inner_->transcribe(samples, language);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds_.store(seconds_.load() + s);
    // The negative start value marks that no call has been timed yet, so later calls leave the
    // first duration as it is.
    if (first_call_seconds_ < 0.0) first_call_seconds_ = s;
    return text;
  }

 private:
  std::unique_ptr<mc::TranscriptionProvider> inner_;
  std::atomic<double>& seconds_;
  std::vector<std::vector<float>>* kept_;
  std::mutex& mutex_;

 public:
  // Duration of this provider's first transcription; negative before it.
  std::atomic<double> first_call_seconds_ = -1.0;
};

// Two 48 kHz stereo sources that deliver `seconds` of speech and pauses as fast as they can,
// resampling on their own threads like the audio server's sources.
class SyntheticSources final : public mc::SourceFactory {
 public:
  explicit SyntheticSources(double seconds) : seconds_(seconds) {}
  mc::Result<std::unique_ptr<mc::SourceHandle>> start_mic(mc::AudioSender s, mc::CaptureClock::time_point) override {
    return start(std::move(s), mc::Channel::Me);
  }
  mc::Result<std::unique_ptr<mc::SourceHandle>> start_system(mc::AudioSender s, mc::CaptureClock::time_point) override {
    return start(std::move(s), mc::Channel::Others);
  }

 private:
  class Handle final : public mc::SourceHandle {
   public:
    explicit Handle(std::thread t) : thread_(std::move(t)) {}
    // Waits until the thread has delivered all its blocks, as nothing tells it to stop early.
    // Destroying a joinable std::thread without this would end the program.
    ~Handle() override { thread_.join(); }

   private:
    std::thread thread_;
  };

  mc::Result<std::unique_ptr<mc::SourceHandle>> start(mc::AudioSender sender, mc::Channel channel) {
    // Built once, by whichever channel starts first, and read by both threads afterwards. Being
    // static, it needs no capture in the thread's lambda.
    static const std::vector<float> pattern = [] {
      auto s = fixtures::german_speech("Das ist ein Satz in einer langen Besprechung, gefolgt von einer Pause.");
      // Appends one second of zeros at 16 kHz, so each repeat of the sentence ends in a pause.
      s.resize(s.size() + 16000, 0.0f);
      return s;
    }();
    // Copied to a local so that the thread does not depend on this factory staying alive.
    const double seconds = seconds_;
    return std::make_unique<Handle>(std::thread([sender = std::move(sender), channel, seconds]() mutable {
      mc::Resampler resampler(48000, 2);
      std::vector<float> block(960);
      // A block is 480 frames, or 10 ms at 48 kHz, so there are 100 per second: 3600 seconds give
      // 360000 blocks.
      const auto blocks = static_cast<std::size_t>(seconds * 100);
      for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t f = 0; f < 480; ++f) {
          // Each 16 kHz sample is held for three frames to reach 48 kHz, and the pattern starts
          // over at its end. Block 1, frame 5 reads sample (480 + 5) / 3 = 161.
          const float v = pattern[((b * 480 + f) / 3) % pattern.size()];
          block[2 * f] = block[2 * f + 1] = v;
        }
        // `b * 10` is the block's start in milliseconds of audio, not the time of sending, so the
        // timeline stays right although blocks are not paced.
        sender.send(mc::AudioChunk{resampler.process(block), b * 10, channel});
      }
    }));
  }
  double seconds_;
};

void BM_PipelineWithoutWhisperOneHour(benchmark::State& state) {
  for (auto _ : state) {
    // Events, the counter and the mutex are declared before the capture and so destroyed after it;
    // the callback and the providers refer to them.
    Events events;
    std::atomic<double> unused = 0.0;
    std::mutex mutex;
    mc::CaptureParams params;
    params.model_path = fixtures::tiny_whisper_model();
    params.vad_model_path = fixtures::silero_model();
    params.sources = std::make_shared<SyntheticSources>(3600.0);
    params.create_provider = [&](const mc::TranscriptionModel&, mc::Channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
      // The null inner provider answers each segment at once, which leaves Whisper's work out of
      // the figure.
      return std::make_unique<TimedProvider>(nullptr, unused, nullptr, mutex);
    };
    const double cpu0 = cpu_seconds();
    auto capture = mc::MeetingCapture::start(std::move(params), events.callback());
    events.wait_finished();
    state.counters["cpu_s_per_meeting_hour"] = cpu_seconds() - cpu0;
  }
}
// One iteration already covers an hour of audio per channel. Real time is used because the work
// runs on other threads than the benchmark's own.
BENCHMARK(BM_PipelineWithoutWhisperOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Whole pipeline over three minutes of speech per channel from files (--fast), against the same
// segments transcribed by whisper.cpp directly afterwards, two channels at once as in the pipeline.
void BM_EndToEndAgainstDirectWhisper(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto wav = dir / "brevora-bench-speech.wav";
  std::string text;
  for (int i = 0; i < 20; ++i) text += "Wir sprechen über den Plan für die nächste Woche. ";
  fixtures::write_german_speech_wav(text, wav);
  for (auto _ : state) {
    Events events;
    std::atomic<double> whisper_seconds = 0.0;
    // Indexed by the channel's integer value, which therefore has to be 0 or 1. Each provider
    // appends to its own list.
    std::vector<std::vector<float>> segments[2];
    std::mutex mutex;
    mc::CaptureParams params;
    params.model_path = fixtures::tiny_whisper_model();
    params.vad_model_path = fixtures::silero_model();
    params.language = "de";
    params.sources = capture_tool::file_sources({wav, wav, true});
    params.create_provider = [&](const mc::TranscriptionModel& model, mc::Channel channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
      auto inner = mc::CaptureParams::default_provider(model, channel);
      // A provider that could not be made is reported to the pipeline as its own error instead of
      // being wrapped.
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<TimedProvider>(std::move(*inner), whisper_seconds, &segments[static_cast<int>(channel)], mutex);
    };
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    auto capture = mc::MeetingCapture::start(std::move(params), events.callback());
    events.wait_finished();
    const double pipeline_cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    // The same segments through whisper.cpp directly: one context, one state per channel, both
    // channels at once.
    whisper_context* ctx =
        whisper_init_from_file_with_params_no_state(fixtures::tiny_whisper_model().c_str(), direct_context_params());
    // Taken after the context is loaded, so the direct figures cover creating the states and
    // transcribing, but not reading the model.
    const double direct_cpu0 = cpu_seconds();
    const auto direct_wall0 = std::chrono::steady_clock::now();
    std::vector<std::thread> channels;
    // The lists are read without the mutex, which is why this has to come after `wait_finished`.
    for (auto& list : segments)
      channels.emplace_back([ctx, &list] {
        // The context is shared between the threads, while each needs a state of its own, because
        // whisper.cpp writes its working data there.
        whisper_state* st = whisper_init_state(ctx);
        for (const auto& s : list) whisper_full_with_state(ctx, st, direct_whisper_params(), s.data(), static_cast<int>(s.size()));
        whisper_free_state(st);
      });
    // Both threads must have ended before the figures are read and before the context they use is
    // freed.
    for (auto& t : channels) t.join();
    const double direct_cpu = cpu_seconds() - direct_cpu0;
    const double direct_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - direct_wall0).count();
    whisper_free(ctx);
    state.counters["segments"] = static_cast<double>(segments[0].size() + segments[1].size());
    state.counters["pipeline_cpu_s"] = pipeline_cpu;
    state.counters["direct_whisper_cpu_s"] = direct_cpu;
    // With 12 s for the pipeline and 10 s direct this gives 20 percent; it is negative when the
    // pipeline took less.
    state.counters["cpu_overhead_pct"] = (pipeline_cpu / direct_cpu - 1.0) * 100.0;
    state.counters["pipeline_wall_s"] = wall;
    state.counters["direct_wall_s"] = direct_wall;
    state.counters["wall_overhead_pct"] = (wall / direct_wall - 1.0) * 100.0;
  }
  std::filesystem::remove(wav);
}
BENCHMARK(BM_EndToEndAgainstDirectWhisper)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// From the last sample of an utterance (then silence, paced in real time) to its Transcript
// event, less the time spent in transcription.
void BM_UtteranceToTranscriptLatency(benchmark::State& state) {
  for (auto _ : state) {
    Events events;
    std::atomic<double> whisper_seconds = 0.0;
    std::mutex mutex;
    auto sources = std::make_shared<fixtures::ManualSources>();
    TimedProvider* me_provider = nullptr;
    mc::CaptureParams params;
    params.model_path = fixtures::tiny_whisper_model();
    params.vad_model_path = fixtures::silero_model();
    params.language = "de";
    // The pipeline gets a shared pointer, so this function can go on feeding audio after `params`
    // has been moved away.
    params.sources = sources;
    params.create_provider = [&](const mc::TranscriptionModel& model, mc::Channel channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
      auto inner = mc::CaptureParams::default_provider(model, channel);
      if (!inner) return std::unexpected(inner.error());
      auto timed = std::make_unique<TimedProvider>(std::move(*inner), whisper_seconds, nullptr, mutex);
      // Only Me is given sound here, so only this channel's provider is of interest for the first
      // transcription.
      if (channel == mc::Channel::Me) me_provider = timed.get();
      return timed;
    };
    auto capture = mc::MeetingCapture::start(std::move(params), events.callback());
    const auto speech = fixtures::german_speech("Das ist die erste Aussage in dieser Runde.");
    std::vector<float> lead = fixtures::silence(8000);
    sources->play(mc::Channel::Me, lead, true);
    // Trim espeak's trailing silence so "end of utterance" is the last audible sample.
    auto last = speech.size();
    while (last > 0 && std::abs(speech[last - 1]) < 0.01f) --last;
    sources->play(mc::Channel::Me, std::span(speech).first(last), true);
    const auto utterance_end = mc::CaptureClock::now();
    // Three seconds of silence let the pipeline find the end of the utterance by itself before
    // `stop` is called.
    sources->play(mc::Channel::Me, fixtures::silence(3 * 16000), true);
    std::move(*capture).stop();
    events.wait_finished();
    std::lock_guard lock(events.mutex);
    // `front()` on an empty vector is undefined, so a run without a transcript is skipped with an
    // error.
    if (events.transcripts.empty()) {
      state.SkipWithError("no transcript");
      return;
    }
    const double latency = std::chrono::duration<double>(events.transcripts.front() - utterance_end).count();
    // The first transcript is the first transcription of the Me channel.
    const double transcription = me_provider->first_call_seconds_.load();
    // A transcript 1.2 s after the utterance with 0.4 s of transcription gives 1200, 400 and 800
    // ms.
    state.counters["latency_ms"] = latency * 1000.0;
    state.counters["transcription_ms"] = transcription * 1000.0;
    state.counters["latency_minus_transcription_ms"] = (latency - transcription) * 1000.0;
  }
}
BENCHMARK(BM_UtteranceToTranscriptLatency)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
