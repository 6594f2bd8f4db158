// A live meeting through the whole pipeline: three minutes of German, two speakers ("me" and
// "others") taking turns of up to 15 s with pauses and a few overlaps, played in real time
// through the file sources into a capture with the real voice detector and a model of
// large-v3-turbo's shapes. For merging of waiting segments off and on: the lag from the end of
// each segment to its event, the drain time from stop to both channels finished, audio-seconds
// transcribed per wall-second, CPU seconds and peak RSS; then the cost of two channels
// transcribing at once against one alone, and flash attention on against off for one segment.
//
// Random weights never sample the end of the text where speech would end, and their improbable
// tokens fail every temperature fallback. The provider here is whisper.cpp with the engine
// provider's parameters and threads, plus two that make it decode what real speech costs: one
// pass (no fallback) of 3 tokens per second of audio.
//
// Parakeet, the transcriber where no GPU transcribes, runs the same meeting through the engine's
// own provider on a model of v3's shapes (its biases make it decode about 3 tokens a second, see
// tools/parakeet_test_model.h), and the meeting ten times over to show that the lag does not grow.
//
//   meeting_bench [merging] [threads] [flash] [parakeet] [parakeet-labels] [parakeet-spool] [parakeet30]
//                 [parakeet-memory] [parakeet-catch-up] [model-missing]
//   (all but parakeet-labels, parakeet-spool, parakeet30, parakeet-memory and parakeet-catch-up without
//   arguments; about an hour). `parakeet-spool`: the chosen context without and with the spool.
//   `parakeet-catch-up`: the meeting's "others" windows read back from a spool and transcribed.
//   `parakeet` plays the meeting once for each context tried around the segments, and the chosen one again with
//   speaker labels (`parakeet-labels` only those two); `parakeet-memory` transcribes its
//   windows through Parakeet providers directly for over an hour and reads the peak RSS after
//   3, 30 and 60 minutes; `model-missing` reads the peak RSS after 5 and 20 minutes of a capture
//   whose transcription model never comes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_models.h"
#include "bench_segment.h"
#include "cpu_cores.h"
#include "wanted_parts.h"
#include "cpu_time.h"
#include "direct_whisper.h"
#include "file_sources.h"
#include "meeting_capture/parakeet_provider.h"
#include "meeting_capture/pipeline.h"
#include "meeting_capture/spool.h"
#include "meeting_capture/vad.h"
#include "meeting_capture/whisper_provider.h"
#include "memory_figures.h"
#include "support/manual_sources.h"
#include "spool/pcm16.h"
#include "spool/spool_writer.h"
#include "support/audio_fixtures.h"
#include "support/test_models.h"
#include "thread_cpu_clock.h"
#include "transcription/context_windows.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kTokensPerSecond = 3.0;
const int kMergedLimitMs = mc::CaptureParams{}.max_joined_audio_ms;
constexpr std::size_t kPerMs = 16;


struct Turn {
  bool me;
  const char* text;
  int pause_ms;          // before the turn
  bool overlap = false;  // starts a second into the turn before
};

const Turn kTurns[] = {
    {false, "Guten Morgen zusammen, schön dass alle da sind.", 500},
    {true, "Morgen!", 400},
    {false, "Wir haben heute drei Punkte: den Stand der Lieferung, das Budget für das nächste Jahr und die "
            "Planung für die Messe im Frühjahr. Ich würde mit der Lieferung anfangen, wenn das für alle passt.", 600},
    {true, "Ja, passt.", 700},
    {false, "Gut. Die Lieferung kommt am Donnerstag, das Lager ist informiert und die Rechnung geht morgen raus.", 900},
    {true, "Haben wir die Zusage vom Spediteur schriftlich, oder nur am Telefon?", 1200},
    {false, "Nur am Telefon, ich schicke dir die Bestätigung, sobald sie da ist.", 600},
    {true, "Danke. Dann zum Budget. Ich habe die Zahlen vom Vertrieb gestern bekommen, und sie sehen besser "
           "aus als erwartet, vor allem im dritten Quartal. Wir könnten also etwas mehr für Werbung einplanen, "
           "aber ich würde gern vorher mit der Geschäftsführung sprechen.", 1500},
    {false, "Das klingt vernünftig.", 500, true},
    {false, "Wie viel mehr wäre das ungefähr?", 800},
    {true, "Etwa zehn Prozent, vielleicht zwölf.", 900},
    {false, "Dann sollten wir das in der nächsten Runde mit allen besprechen. Kannst du bis Freitag eine "
            "kurze Übersicht vorbereiten, mit den Zahlen und zwei oder drei Vorschlägen?", 700},
    {true, "Mache ich.", 600},
    {false, "Prima. Letzter Punkt, die Messe.", 1800},
    {false, "Der Stand ist gebucht, wir haben wieder die Ecke am Eingang, und die Technik kommt vom selben "
            "Dienstleister wie letztes Jahr. Offen ist noch, wer am Stand ist und wer die Vorträge hält.", 800},
    {true, "Ich kann die ersten beiden Tage übernehmen, am dritten Tag bin ich leider beim Kunden in Hamburg.", 1100},
    {false, "Gut, das notiere ich.", 500, true},
    {true, "Und den Vortrag über das neue Produkt würde ich gern selbst halten, wenn das in Ordnung ist.", 900},
    {false, "Sehr gern. Dann brauchen wir noch jemanden für den dritten Tag.", 700},
    {true, "Vielleicht kann Julia das machen, sie kennt das Produkt gut.", 1300},
    {false, "Ich frage sie heute Nachmittag.", 600},
    {false, "Gibt es sonst noch etwas?", 1500},
    {true, "Ja, eine Sache noch. Der Kunde in Hamburg hat gefragt, ob wir die Schulung für die neuen "
           "Mitarbeiter schon im März machen können, statt wie geplant im Mai. Das würde bedeuten, dass wir "
           "die Unterlagen bis Ende Februar fertig haben müssen.", 1200},
    {false, "Hm.", 700},
    {false, "Das ist knapp, aber nicht unmöglich. Wer schreibt die Unterlagen bisher?", 900},
    {true, "Thomas und ich, jeweils zur Hälfte.", 800},
    {false, "Schafft ihr das bis Februar, wenn wir euch bei der Messe entlasten?", 1000},
    {true, "Ich denke schon. Ich spreche morgen mit Thomas und gebe dir am Mittwoch Bescheid.", 900},
    {false, "Gut, dann machen wir das so.", 500, true},
    {false, "Ich sage dem Kunden, dass wir uns bis Ende der Woche melden, damit er planen kann.", 800},
    {true, "Einverstanden. Und für die Reisekosten brauche ich noch deine Unterschrift auf dem Antrag, "
           "der liegt seit letzter Woche in deinem Postfach.", 1400},
    {false, "Oh, den habe ich übersehen, ich unterschreibe ihn heute noch.", 700},
    {true, "Danke.", 600},
    {false, "Ach, und bevor ich es vergesse: Die Abrechnung für das letzte Quartal muss bis zum Zehnten "
            "bei der Buchhaltung sein, bitte denkt alle daran.", 1200},
    {true, "Ist notiert.", 700},
    {false, "Dann sind wir durch. Danke euch allen, das war eine gute Runde.", 1300},
    {true, "Danke, bis nächste Woche.", 800},
    {false, "Bis dann.", 400},
};

struct Meeting {
  std::vector<float> me, others;
  double seconds = 0;
  double speech_seconds[2] = {0, 0};  // me, others
};

Meeting make_meeting() {
  Meeting meeting;
  std::size_t at = 0, previous_start = 0;
  for (const auto& turn : kTurns) {
    const auto speech = fixtures::german_speech(turn.text, turn.me ? "de+f3" : "de");
    const std::size_t start = turn.overlap ? previous_start + 1000 * kPerMs : at + static_cast<std::size_t>(turn.pause_ms) * kPerMs;
    auto& track = turn.me ? meeting.me : meeting.others;
    if (track.size() < start + speech.size()) track.resize(start + speech.size(), 0.0f);
    std::copy(speech.begin(), speech.end(), track.begin() + static_cast<std::ptrdiff_t>(start));
    meeting.speech_seconds[turn.me ? 0 : 1] += static_cast<double>(speech.size()) / 16000.0;
    previous_start = start;
    at = std::max(at, start + speech.size());
  }
  at += 1000 * kPerMs;
  meeting.me.resize(at, 0.0f);
  meeting.others.resize(at, 0.0f);
  meeting.seconds = static_cast<double>(at) / 16000.0;
  return meeting;
}

struct WhisperContext {
  WhisperContext(const fs::path& model, bool flash_attention) {
    auto params = direct_context_params();
    params.flash_attn = flash_attention;
    context = whisper_init_from_file_with_params_no_state(model.c_str(), params);
  }
  ~WhisperContext() { whisper_free(context); }
  whisper_context* context;
};

// whisper.cpp with the engine provider's parameters, decoding one pass of 3 tokens per second.
class SpeechCostProvider final : public mc::TranscriptionProvider {
 public:
  SpeechCostProvider(whisper_context* context, std::atomic<std::uint64_t>& samples)
      : context_(context), state_(whisper_init_state(context)), samples_(samples) {}
  ~SpeechCostProvider() override { whisper_free_state(state_); }

  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
    whisper_full_params params = direct_whisper_params();
    params.n_threads = mc::default_inference_threads();
    params.single_segment = true;
    params.temperature_inc = 0.0f;
    params.max_tokens = std::max(1, static_cast<int>(std::lround(kTokensPerSecond * static_cast<double>(samples.size()) / 16000.0)));
    samples_ += samples.size();
    if (whisper_full_with_state(context_, state_, params, samples.data(), static_cast<int>(samples.size())) != 0)
      return std::unexpected(mc::CaptureError::whisper("inference failed"));
    // A word every third of a second, so that the text goes back to every segment of a joined call.
    mc::Transcription words;
    for (std::uint64_t ms = 0; ms < samples.size() / 16; ms += 333) words.push_back({" Wort", ms, ms + 333});
    return words;
  }

 private:
  whisper_context* context_;
  whisper_state* state_;
  std::atomic<std::uint64_t>& samples_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

double maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::ranges::max_element(v); }

struct MeetingRun {
  std::vector<double> lag_s[2];  // me, others: from the end of a segment to its event
  std::vector<double> end_s[2];  // the segments' ends, in the same order
  std::vector<double> forced_lag_s;  // the segments cut at the length limit (they wait for context)
  double drain_s = 0, wall_s = 0, whisper_audio_s = 0, cpu_s = 0, peak_rss_mb = 0;
  mc::SpeakerLabelCost labels;  // counted by the labeller itself, on the thread that labels
};

// `transcriber` sets the model and providers; it may count the samples it is given.
MeetingRun run_meeting(const Meeting& meeting, const fs::path& me, const fs::path& others,
                       const std::function<void(mc::CaptureParams&, std::atomic<std::uint64_t>&)>& transcriber,
                       int max_joined_audio_ms) {
  std::atomic<std::uint64_t> whisper_samples = 0;
  std::mutex mutex;
  std::condition_variable changed;
  MeetingRun run;
  int finished = 0;
  std::optional<mc::CaptureClock::time_point> started;

  mc::CaptureParams params;
  params.model_path = fixtures::tiny_whisper_model();  // the pipeline's own model; the providers bring theirs
  params.vad_model_path = fixtures::silero_model();
  params.language = "de";
  params.max_joined_audio_ms = max_joined_audio_ms;
  params.sources = capture_tool::file_sources({me, others, false});
  transcriber(params, whisper_samples);
  bench::reset_peak_rss();
  const double cpu0 = bench::cpu_seconds();
  const auto launched = mc::CaptureClock::now();
  auto capture = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent e) {
    std::lock_guard lock(mutex);
    if (const auto* t = std::get_if<mc::CaptureEvent::Transcript>(&e.value)) {
      const double at_ms = std::chrono::duration<double, std::milli>(mc::CaptureClock::now() - started.value_or(launched)).count();
      run.lag_s[static_cast<int>(t->segment.channel)].push_back((at_ms - static_cast<double>(t->segment.end_ms)) / 1000.0);
      run.end_s[static_cast<int>(t->segment.channel)].push_back(static_cast<double>(t->segment.end_ms) / 1000.0);
      if (t->segment.end_ms - t->segment.start_ms >= mc::SegmentAccumulator::kForcedCutSamples / kPerMs)
        run.forced_lag_s.push_back(run.lag_s[static_cast<int>(t->segment.channel)].back());
    }
    if (const auto* f = std::get_if<mc::CaptureEvent::ChannelFinished>(&e.value)) {
      run.labels.segments += f->labels.segments;
      run.labels.cpu_seconds += f->labels.cpu_seconds;
      ++finished;
    }
    changed.notify_all();
  });
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().to_string().c_str());
    std::exit(1);
  }
  {
    std::lock_guard lock(mutex);
    started = capture->started_at();
  }
  std::this_thread::sleep_until(*started + std::chrono::milliseconds(static_cast<int>(meeting.seconds * 1000) + 300));
  const auto stopped = mc::CaptureClock::now();
  std::move(*capture).stop();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
  }
  const auto done = mc::CaptureClock::now();
  run.drain_s = std::chrono::duration<double>(done - stopped).count();
  run.wall_s = std::chrono::duration<double>(done - launched).count();
  run.whisper_audio_s = static_cast<double>(whisper_samples.load()) / 16000.0;
  run.cpu_s = bench::cpu_seconds() - cpu0;
  run.peak_rss_mb = bench::proc_status_mb("VmHWM");
  return run;
}

MeetingRun whisper_merged;  // for the comparison with Parakeet

Meeting repeated(const Meeting& meeting, int times) {
  Meeting out;
  for (int i = 0; i < times; ++i) {
    out.me.insert(out.me.end(), meeting.me.begin(), meeting.me.end());
    out.others.insert(out.others.end(), meeting.others.begin(), meeting.others.end());
  }
  out.seconds = meeting.seconds * times;
  for (int c = 0; c < 2; ++c) out.speech_seconds[c] = meeting.speech_seconds[c] * times;
  return out;
}


void print_run(const char* name, const MeetingRun& run, double meeting_s) {
  std::vector<double> all = run.lag_s[0];
  all.insert(all.end(), run.lag_s[1].begin(), run.lag_s[1].end());
  const double share = run.cpu_s / (run.wall_s * mc::detail::usable_cpus());
  std::printf("%-26s lag median %5.1f s max %5.1f s (%zu events); drain %5.1f s; CPU %.0f s = %4.1f %% of the machine; "
              "peak RSS %.0f MB (meeting %.0f s)\n",
              name, median(all), maximum(all), all.size(), run.drain_s, run.cpu_s, 100.0 * share, run.peak_rss_mb,
              meeting_s);
  if (run.labels.segments > 0)
    std::printf("%-26s labels counted directly: %zu segments, %.1f CPU-s (%.3f per segment) = %4.1f %% of the machine\n",
                "", run.labels.segments, run.labels.cpu_seconds,
                run.labels.cpu_seconds / static_cast<double>(run.labels.segments),
                100.0 * run.labels.cpu_seconds / (run.wall_s * mc::detail::usable_cpus()));
  std::fflush(stdout);
}

struct Context {
  std::uint32_t before_ms, after_ms;
};

// The spool's own cost, counted directly: both channels of the meeting through the spool's writer
// in 10 ms chunks as the ingest thread hands them over (quantising, FLAC, a write per frame), on
// this thread alone.
double spool_writing_cpu_seconds(const Meeting& meeting, const fs::path& dir) {
  const double cpu0 = mc::detail::thread_cpu_seconds();
  for (const auto channel : {mc::Channel::Me, mc::Channel::Others}) {
    const auto& audio = channel == mc::Channel::Me ? meeting.me : meeting.others;
    auto writer = mc::detail::SpoolWriter::create(mc::spool_file(dir, channel), channel);
    if (!writer) std::exit(1);
    for (std::size_t at = 0; at < audio.size(); at += 160) {
      const auto chunk = std::span<const float>(audio).subspan(at, std::min<std::size_t>(160, audio.size() - at));
      (*writer)->write(at, mc::detail::quantise(chunk));
    }
    (*writer)->finish();
  }
  const double cpu = mc::detail::thread_cpu_seconds() - cpu0;
  fs::remove_all(dir);
  return cpu;
}

// The real Parakeet provider through the engine, on a model of v3's shapes, with each context
// tried: CPU, lag (all events and the segments that wait for the context after them) and memory.
// The chosen context runs once more with speaker labels on "others" (the ResNet34 speaker network
// at its real shapes, random weights), right after the same run without them.
// `spooled`: the chosen context once more with the capture's audio written to a spool, after the
// same run without one, and the spool's size per meeting hour.
void parakeet(const Meeting& base, int times, const std::vector<Context>& contexts, std::optional<Context> labelled,
              bool spooled = false) {
  const Meeting meeting = times == 1 ? base : repeated(base, times);
  const fs::path dir = fs::temp_directory_path() / ("brevora-meeting-p-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fixtures::write_wav16k(dir / "me.wav", meeting.me);
  fixtures::write_wav16k(dir / "others.wav", meeting.others);
  const fs::path model = bench::parakeet_v3_model();
  enum class Extra { None, Labels, Spool };
  std::vector<std::pair<Context, Extra>> runs;
  for (const auto& context : contexts) runs.emplace_back(context, Extra::None);
  if (labelled) runs.emplace_back(*labelled, Extra::Labels);
  if (spooled && !contexts.empty()) runs.emplace_back(contexts.back(), Extra::Spool);
  for (const auto& [context, extra] : runs) {
    const fs::path spool = dir / "spool";
    MeetingRun run = run_meeting(
        meeting, dir / "me.wav", dir / "others.wav",
        [&](mc::CaptureParams& params, std::atomic<std::uint64_t>&) {
          params.model_path = model;
          params.transcriber = mc::Transcriber::Parakeet;
          params.context_before_ms = context.before_ms;
          params.context_after_ms = context.after_ms;
          if (extra == Extra::Labels) params.speaker_model_path = bench::speaker_resnet34_model();
          if (extra == Extra::Spool) params.spool_folder = spool;
        },
        kMergedLimitMs);
    const std::string name = "parakeet L " + std::to_string(context.before_ms / 1000.0).substr(0, 3) + " s R " +
                             std::to_string(context.after_ms / 1000.0).substr(0, 3) + " s" +
                             (extra == Extra::Labels ? " + labels:" : extra == Extra::Spool ? " + spool:" : ":");
    print_run(name.c_str(), run, meeting.seconds);
    if (extra == Extra::Spool) {
      const double bytes = static_cast<double>(fs::file_size(mc::spool_file(spool, mc::Channel::Me)) +
                                               fs::file_size(mc::spool_file(spool, mc::Channel::Others)));
      std::printf("%-26s spool %.1f MB for %.0f s of meeting: %.0f MB per meeting hour (both channels)\n", "",
                  bytes / 1e6, meeting.seconds, bytes / 1e6 * 3600.0 / meeting.seconds);
      const double writing = spool_writing_cpu_seconds(meeting, dir / "direct");
      std::printf("%-26s spool writing counted directly: %.2f CPU-s = %.2f %% of the machine\n", "", writing,
                  100.0 * writing / (meeting.seconds * mc::detail::usable_cpus()));
    }
    std::printf("%-26s forced segments: lag median %5.1f s max %5.1f s (%zu events)\n", "", median(run.forced_lag_s),
                maximum(run.forced_lag_s), run.forced_lag_s.size());
    if (times > 1) {
      // Lag of the events in the first and the last three minutes, by when they were sent.
      std::vector<double> first, last;
      for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < run.lag_s[c].size(); ++i) {
          const double end_s = run.end_s[c][i];
          if (end_s < base.seconds) first.push_back(run.lag_s[c][i]);
          if (end_s >= meeting.seconds - base.seconds) last.push_back(run.lag_s[c][i]);
        }
      std::printf("first %.0f s: lag median %.1f s max %.1f s; last %.0f s: median %.1f s max %.1f s (goal: within 1 s)\n",
                  base.seconds, median(first), maximum(first), base.seconds, median(last), maximum(last));
    }
  }
  if (times == 1 && whisper_merged.wall_s > 0) print_run("whisper turbo shapes:", whisper_merged, meeting.seconds);
  std::printf("goals: median lag <= 2.5 s, max <= 5 s, <= 50 %% of the machine\n");
  fs::remove_all(dir);
}

// One channel's windows, cut as the capture cuts them.
std::vector<mc::detail::WindowedSegment> cut_windows(const std::vector<float>& audio) {
  const mc::CaptureParams defaults;
  auto detector = mc::SileroDetector::load(fixtures::silero_model());
  mc::detail::WindowedSegmenter segmenter(std::move(*detector), {defaults.context_before_ms, defaults.context_after_ms});
  std::vector<mc::detail::WindowedSegment> windows;
  for (std::size_t at = 0; at < audio.size(); at += 160)
    for (auto& w : segmenter.push(0, std::span(audio).subspan(at, std::min<std::size_t>(160, audio.size() - at)), false))
      windows.push_back(std::move(w));
  for (auto& w : segmenter.flush()) windows.push_back(std::move(w));
  return windows;
}

// A channel far behind catches up from its spool: the "others" windows of the meeting, cut as the
// capture cuts them, each read back from a spool of the channel and transcribed alone by Parakeet;
// and reading back alone, to show what the spool adds.
void parakeet_catch_up(const Meeting& meeting) {
  auto model = mc::ParakeetModel::load(bench::parakeet_v3_model());
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().to_string().c_str());
    std::exit(1);
  }
  auto provider = std::move(*model->make_provider(mc::default_inference_threads()));
  const fs::path dir = fs::temp_directory_path() / ("brevora-catch-up-" + std::to_string(::getpid()));
  const auto file = mc::spool_file(dir, mc::Channel::Others);
  const auto pcm = mc::detail::quantise(meeting.others);
  {
    auto writer = mc::detail::SpoolWriter::create(file, mc::Channel::Others);
    if (!writer) std::exit(1);
    (*writer)->write(0, pcm);
  }
  const auto windows = cut_windows(mc::detail::to_float(pcm));
  double own_seconds = 0, window_seconds = 0;
  for (const auto& w : windows) {
    own_seconds += static_cast<double>(w.end_ms - w.start_ms) / 1000.0;
    window_seconds += static_cast<double>(w.audio.size()) / 16000.0;
  }
  const auto read_all = [&](const std::function<void(const std::vector<float>&)>& use) {
    auto reader = mc::SpoolReader::open(file);
    if (!reader) std::exit(1);
    for (const auto& w : windows) {
      auto audio = reader->read(w.audio_start_ms * 16, w.audio.size());
      if (!audio || *audio != w.audio) std::exit(1);  // the window heard live, to the bit
      use(*audio);
    }
  };
  const auto read_start = std::chrono::steady_clock::now();
  read_all([](const std::vector<float>&) {});
  const double reading = bench::seconds_since(read_start);
  const auto start = std::chrono::steady_clock::now();
  read_all([&](const std::vector<float>& audio) {
    if (!provider->transcribe(audio, std::nullopt)) std::exit(1);
  });
  const double total = bench::seconds_since(start);
  std::printf("parakeet catch-up from the spool: %zu windows, %.1f s of segments (%.1f s of windows); read back alone "
              "in %.2f s (%.0f s of audio per second); read back and transcribed one by one in %.1f s (%.2f s of "
              "segments per second)\n",
              windows.size(), own_seconds, window_seconds, reading, window_seconds / reading, total, own_seconds / total);
  fs::remove_all(dir);
}

// Peak RSS against the meeting's length, without the pipeline's queues (which, played faster than
// it is transcribed, would hold the backlog): the meeting's windows, cut as the capture cuts them,
// go one after the other through each channel's Parakeet provider, over and over for an hour.
void parakeet_memory(const Meeting& meeting) {
  auto model = mc::ParakeetModel::load(bench::parakeet_v3_model());
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().to_string().c_str());
    std::exit(1);
  }
  const mc::CaptureParams defaults;
  struct Call {
    int channel;
    mc::detail::WindowedSegment window;
  };
  std::vector<Call> calls;
  for (int channel = 0; channel < 2; ++channel)
    for (auto& w : cut_windows(channel == 0 ? meeting.me : meeting.others)) calls.push_back({channel, std::move(w)});
  std::ranges::sort(calls, {}, [](const Call& c) { return c.window.end_ms; });
  std::unique_ptr<mc::TranscriptionProvider> providers[2];
  for (auto& provider : providers) provider = std::move(*model->make_provider(mc::default_inference_threads()));
  bench::reset_peak_rss();
  const double cpu0 = bench::cpu_seconds();
  double minutes_done = 0;
  for (const int goal : {3, 30, 60}) {
    while (minutes_done < goal) {
      for (const auto& call : calls)
        if (!providers[call.channel]->transcribe(call.window.audio, std::nullopt)) std::exit(1);
      minutes_done += meeting.seconds / 60.0;
    }
    std::printf("parakeet memory: %.0f minutes of meeting (%zu windows each 3 min, L %u ms, R %u ms): peak RSS %.0f MB, "
                "CPU %.0f s\n",
                minutes_done, calls.size(), defaults.context_before_ms, defaults.context_after_ms,
                bench::proc_status_mb("VmHWM"), bench::cpu_seconds() - cpu0);
    std::fflush(stdout);
  }
}

void merging(const Meeting& meeting) {
  const fs::path dir = fs::temp_directory_path() / ("brevora-meeting-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fixtures::write_wav16k(dir / "me.wav", meeting.me);
  fixtures::write_wav16k(dir / "others.wav", meeting.others);
  const WhisperContext model(bench::turbo_model(), true);
  const double speech_s = meeting.speech_seconds[0] + meeting.speech_seconds[1];
  std::printf("meeting %.1f s, speech %.1f s (me %.1f, others %.1f); large-v3-turbo shapes, %g tokens/s decoded\n",
              meeting.seconds, speech_s, meeting.speech_seconds[0], meeting.speech_seconds[1], kTokensPerSecond);
  MeetingRun runs[2];
  for (const int limit_ms : {kMergedLimitMs, 0}) {
    auto& run = runs[limit_ms == 0 ? 0 : 1];
    run = run_meeting(
        meeting, dir / "me.wav", dir / "others.wav",
        [&](mc::CaptureParams& params, std::atomic<std::uint64_t>& samples) {
          params.create_provider = [&](const mc::TranscriptionModel&, mc::Channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
            return std::make_unique<SpeechCostProvider>(model.context, samples);
          };
        },
        limit_ms);
    std::printf("merging %-3s: lag me median %.1f s max %.1f s (%zu events), others median %.1f s max %.1f s (%zu events); "
                "drain %.1f s; %.3f audio-s per wall-s (%.0f s of speech in %.1f s; %.1f s given to whisper); "
                "CPU %.1f s; peak RSS %.0f MB\n",
                limit_ms == 0 ? "off" : "on", median(run.lag_s[0]), maximum(run.lag_s[0]), run.lag_s[0].size(),
                median(run.lag_s[1]), maximum(run.lag_s[1]), run.lag_s[1].size(), run.drain_s, speech_s / run.wall_s,
                speech_s, run.wall_s, run.whisper_audio_s, run.cpu_s, run.peak_rss_mb);
    std::fflush(stdout);
  }
  const auto& [off, on] = runs;
  whisper_merged = on;
  std::printf("merging on/off: drain %.3f, throughput %.2f, CPU %.2f, peak RSS %.2f, max lag me %.2f others %.2f\n",
              on.drain_s / off.drain_s, off.wall_s / on.wall_s, on.cpu_s / off.cpu_s, on.peak_rss_mb / off.peak_rss_mb,
              maximum(on.lag_s[0]) / maximum(off.lag_s[0]), maximum(on.lag_s[1]) / maximum(off.lag_s[1]));
  fs::remove_all(dir);
}


// CPU seconds per audio-second for `channels` providers transcribing `segments` segments each at
// once, through the engine's provider.
double cpu_per_audio_second(const mc::TranscriptionModel& model, int channels, int segments) {
  std::vector<std::unique_ptr<mc::TranscriptionProvider>> providers;
  for (int c = 0; c < channels; ++c) providers.push_back(*model.make_provider(mc::default_inference_threads()));
  const double cpu0 = bench::cpu_seconds();
  std::vector<std::thread> threads;
  for (auto& provider : providers)
    threads.emplace_back([&] {
      for (int i = 0; i < segments; ++i) (void)provider->transcribe(bench::speech_segment(), "de");
    });
  for (auto& t : threads) t.join();
  return (bench::cpu_seconds() - cpu0) / (channels * segments * bench::kSegmentSeconds);
}

void two_channels_at_once() {
  struct Model {
    const char* name;
    fs::path path;
    int segments;
  };
  for (const auto& [name, path, segments] : {Model{"4-layer turbo slice", bench::turbo_slice_model(), 3},
                                             Model{"tiny test model", fixtures::tiny_whisper_model(), 40}}) {
    const auto model = mc::WhisperModel::load(path);
    const double one = cpu_per_audio_second(*model, 1, segments), two = cpu_per_audio_second(*model, 2, segments);
    std::printf("%s: CPU s per audio-s, one channel %.4f, two at once %.4f, ratio %.2f\n", name, one, two, two / one);
    std::fflush(stdout);
  }
}

void flash_attention() {
  double seconds[2];
  for (const bool flash : {false, true}) {
    const auto model = mc::WhisperModel::load(bench::turbo_ctx64_model(), {.flash_attention = flash});
    auto provider = model->create_provider(mc::default_inference_threads());
    const auto t0 = std::chrono::steady_clock::now();
    (void)provider->transcribe(bench::speech_segment(), "de");
    seconds[flash ? 1 : 0] = bench::seconds_since(t0);
  }
  std::printf("flash attention: one 3.5 s segment %.1f s off, %.1f s on, ratio on/off %.2f\n", seconds[0], seconds[1],
              seconds[1] / seconds[0]);
}

// Peak RSS while the transcription model never comes (its download keeps failing and is tried
// again): the meeting played over and over through the whole capture with its spool, a minute of
// both channels at a time and as fast as the voice detector takes it, read after 5 and after 20
// minutes of meeting. What waits for the model beyond the memory share waits in the spool.
void model_missing(const Meeting& meeting) {
  const fs::path dir = fs::temp_directory_path() / ("brevora-model-missing-" + std::to_string(::getpid()));
  auto sources = std::make_shared<fixtures::ManualSources>();
  mc::CaptureParams params;
  params.vad_model_path = fixtures::silero_model();
  params.fetch_vad_model = [] { return mc::Result<fs::path>(fixtures::silero_model()); };
  params.fetch_model = [] { return mc::Result<fs::path>(std::unexpected(mc::CaptureError::model_download("never comes"))); };
  params.sources = sources;
  params.spool_folder = dir / "capture";
  bench::reset_peak_rss();
  const double start_mb = bench::proc_status_mb("VmRSS");
  auto capture = mc::MeetingCapture::start(std::move(params), [](mc::CaptureEvent) {});
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().to_string().c_str());
    std::exit(1);
  }
  const std::size_t minute = 60 * 16000;
  std::size_t played = 0;
  for (const int goal : {5, 20}) {
    for (; played < static_cast<std::size_t>(goal) * minute; played += minute) {
      for (int c = 0; c < 2; ++c) {
        const auto& track = c == 0 ? meeting.me : meeting.others;
        std::vector<float> piece(minute);
        for (std::size_t i = 0; i < minute; ++i) piece[i] = track[(played + i) % track.size()];
        sources->play(c == 0 ? mc::Channel::Me : mc::Channel::Others, piece);
      }
      std::this_thread::sleep_for(1s);  // the detector takes a minute of both channels in well under a second
    }
    std::printf("model missing: %d minutes of meeting, peak RSS %.0f MB (%.0f MB before the capture)\n", goal,
                bench::proc_status_mb("VmHWM"), start_mb);
    std::fflush(stdout);
  }
  std::move(*capture).stop();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const auto wanted = [&](const char* part) { return bench::wanted_part(argc, argv, part); };
  std::printf("CPUs usable %d, physical cores %d, inference threads per provider %d\n", mc::detail::usable_cpus(),
              mc::detail::physical_cores(), mc::default_inference_threads());
  // Also loads ggml's modules, which whisper.cpp contexts made here directly need first.
  std::printf("automatic choice of transcriber here: %s\n",
              std::string(mc::transcriber_name(mc::choose_transcriber(mc::Transcriber::Automatic))).c_str());
  if (wanted("threads")) two_channels_at_once();
  if (wanted("flash")) flash_attention();
  const Meeting meeting = make_meeting();
  if (wanted("merging")) merging(meeting);
  const mc::CaptureParams defaults;
  const Context chosen{defaults.context_before_ms, defaults.context_after_ms};
  if (wanted("parakeet")) parakeet(meeting, 1, {{2000, 1000}, chosen, {10000, 2000}}, chosen, true);
  if (argc > 1 && wanted("parakeet-spool")) parakeet(meeting, 1, {chosen}, std::nullopt, true);
  if (argc > 1 && wanted("parakeet-labels")) parakeet(meeting, 1, {chosen}, chosen);
  if (argc > 1 && wanted("parakeet30")) parakeet(meeting, 10, {chosen}, std::nullopt);
  if (argc > 1 && wanted("parakeet-memory")) parakeet_memory(meeting);
  if (argc > 1 && wanted("parakeet-catch-up")) parakeet_catch_up(meeting);
  if (argc > 1 && wanted("model-missing")) model_missing(meeting);
  return 0;
}
