// brevora-capture: records the microphone and the system output (or two WAV files, or a kept
// meeting's spool folder), transcribes both channels and prints every event as one JSON line.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "file_sources.h"
#include "meeting_capture/pipeline.h"
#include "meeting_capture/resample.h"
#include "wav.h"

namespace mc = meeting_capture;

namespace {

// Printed to stderr when parse refuses the command line, below the reason if there is one.
constexpr const char* kUsage =
    "usage: brevora-capture --model M --vad-model V [--transcriber auto|whisper|parakeet]\n"
    "                       [--language de] [--seconds N]\n"
    "                       [--me FILE.wav --others FILE.wav [--fast]] [--no-echo-cancel]\n"
    "                       [--speaker-model FILE.onnx] [--context-before MS] [--context-after MS]\n"
    "                       [--no-join] [--keep-stock-phrases] [--keep-spool FOLDER]\n"
    "       brevora-capture --model M --vad-model V --spool FOLDER [--context-before MS] ...\n"
    "       brevora-capture --embed FILE.wav --speaker-model FILE.onnx\n";

// Global because a signal handler can capture nothing, and atomic because the handler sets it
// while main's waiting loop polls it.
std::atomic<bool> g_interrupted = false;

struct Options {
  mc::CaptureParams params;
  std::optional<double> seconds;
  capture_tool::FileSourceParams files;
  bool from_files = false;
  std::filesystem::path embed;  // print this file's speaker embedding instead of capturing
  std::filesystem::path kept_spool;
};

// A positive, finite number of seconds, the whole text of it.
std::optional<double> parse_seconds(const char* text) {
  // strtod stops at the first character it cannot use, so `end` reveals both empty text and a
  // tail: "5s" leaves it on the "s". errno is cleared first because strtod sets it on overflow
  // ("1e999") but does not reset it on success. "inf" and "nan" do parse, and isfinite turns them
  // away.
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0.0) return std::nullopt;
  return seconds;
}

// The options, or the reason they are refused (empty: only the usage applies).
std::expected<Options, std::string> parse(int argc, char** argv) {
  const auto refused = [](std::string why = {}) { return std::unexpected(std::move(why)); };
  Options o;
  o.params.language = "de";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` past the value, so the loop does not read it as an option. Whatever follows is
    // taken, even another option: "--model --fast" makes "--fast" the model path.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--fast") {
      o.files.fast = true;
      continue;
    }
    if (arg == "--no-echo-cancel") {
      o.params.echo_cancellation = false;
      continue;
    }
    // Each segment transcribed alone: Whisper's text then does not depend on the load.
    if (arg == "--no-join") {
      o.params.max_joined_audio_ms = 0;
      continue;
    }
    if (arg == "--keep-stock-phrases") {
      o.params.hold_back_stock_phrases = false;
      continue;
    }
    // The options handled below take a value. The plain flags must `continue` before this line, or
    // they would swallow the argument after them.
    const char* v = value();
    if (v == nullptr) return refused();
    if (arg == "--model") o.params.model_path = v;
    else if (arg == "--vad-model") o.params.vad_model_path = v;
    else if (arg == "--language") o.params.language = *v ? std::optional<std::string>(v) : std::nullopt;
    else if (arg == "--seconds") {
      o.seconds = parse_seconds(v);
      if (!o.seconds) return refused("--seconds takes a positive number, not \"" + std::string(v) + "\"");
    }
    else if (arg == "--transcriber") {
      // auto: the model file's kind decides.
      const auto transcriber = mc::parse_transcriber(v);
      if (!transcriber) return refused("--transcriber takes auto, whisper or parakeet, not \"" + std::string(v) + "\"");
      o.params.transcriber = *transcriber;
    }
    else if (arg == "--speaker-model") o.params.speaker_model_path = v;
    else if (arg == "--spool") o.params.spool_folder = v, o.params.replay_spool = true;
    // The capture's audio as its spool holds it: what the segmenter heard, to hear again.
    else if (arg == "--keep-spool") o.kept_spool = v;
    else if (arg == "--context-before" || arg == "--context-after") {
      // parse_seconds only asks for a positive finite number, so it serves for milliseconds too.
      // The limit keeps the cast in range, and the cast drops a fraction: 250.7 becomes 250.
      const auto ms = parse_seconds(v);
      if (!ms || *ms > 30000) return refused(arg + " takes a number of ms up to 30000, not \"" + std::string(v) + "\"");
      (arg == "--context-before" ? o.params.context_before_ms : o.params.context_after_ms) = static_cast<std::uint32_t>(*ms);
    }
    else if (arg == "--embed") o.embed = v;
    else if (arg == "--me") o.files.me = v, o.from_files = true;
    else if (arg == "--others") o.files.others = v, o.from_files = true;
    else return refused("unknown option " + arg);
  }
  // An embedding needs neither the capture models nor any sources, so it leaves before those
  // checks.
  if (!o.embed.empty()) {
    if (o.params.speaker_model_path.empty()) return refused("--embed needs --speaker-model");
    return o;
  }
  if (o.params.model_path.empty() || o.params.vad_model_path.empty()) return refused();
  // Naming one file alone, or giving an empty path, gets the usage text: both channels need a
  // file.
  if (o.from_files && (o.files.me.empty() || o.files.others.empty())) return refused();
  if (o.from_files && o.params.replay_spool) return refused("--spool goes without --me and --others");
  // Only the folder is set here; replay_spool stays false, which tells a spool to be kept from one
  // to be replayed.
  if (!o.kept_spool.empty()) {
    if (o.params.replay_spool) return refused("--keep-spool goes without --spool");
    o.params.spool_folder = o.kept_spool;
  }
  if (o.params.replay_spool && !std::filesystem::is_directory(o.params.spool_folder))
    return refused("--spool: " + o.params.spool_folder.string() + " is no folder");
  // Built after the loop because file_sources takes its own copy of the settings: a --fast that
  // follows the file names still counts.
  if (o.from_files) o.params.sources = capture_tool::file_sources(o.files);
  return o;
}

// The event's type picks the branch at compile time. The last branch takes whatever type is not
// named above it, so a new event with a channel would print as channel-finished until it gets its
// own branch. ordered_json keeps the keys as written: these lines open with "event", by which
// tool_transcript in the tests passes over them.
nlohmann::ordered_json event_json(const mc::CaptureEvent& event) {
  return std::visit(
      [](const auto& e) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mc::CaptureEvent::Transcript>) {
          return mc::to_json(e.segment);
        } else if constexpr (std::is_same_v<T, mc::CaptureEvent::Level>) {
          return {{"event", "level"}, {"channel", mc::json_name(e.channel)}, {"level", e.level}};
        } else if constexpr (std::is_same_v<T, mc::CaptureEvent::Behind>) {
          return {{"event", "behind"}, {"channel", mc::json_name(e.channel)}, {"behind", e.behind}, {"waitingMs", e.waiting_ms}};
        } else {
          return {{"event", "channel-finished"}, {"channel", mc::json_name(e.channel)}};
        }
      },
      event.value);
}

// The whole file's embedding as one JSON array, mixed down to mono at 16 kHz as a capture hears it.
int print_embedding(const Options& options) {
  auto wav = capture_tool::read_wav(options.embed);
  if (!wav) {
    std::fprintf(stderr, "brevora-capture: %s\n", wav.error().c_str());
    return 1;
  }
  mc::Resampler resampler(wav->rate, wav->channels);
  const auto samples = resampler.process(wav->samples);
  // The loader comes from the capture parameters, so the embedding uses the same one they carry.
  auto embedder = options.params.load_speaker_embedder(options.params.speaker_model_path);
  if (!embedder) {
    std::fprintf(stderr, "brevora-capture: %s\n", embedder.error().to_string().c_str());
    return 1;
  }
  auto embedding = (*embedder)->embed(samples);
  if (!embedding) {
    std::fprintf(stderr, "brevora-capture: %s\n", embedding.error().to_string().c_str());
    return 1;
  }
  std::cout << nlohmann::json(*embedding).dump() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  // Exit status 2 stands for a refused command line, 1 for a failure after that.
  if (!options) {
    if (!options.error().empty()) std::fprintf(stderr, "brevora-capture: %s\n", options.error().c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Has to run before start, which takes options->params by move, while print_embedding still
  // reads the model path and the loader from there. The signal handlers are not installed yet, so
  // Ctrl-C ends it in the default way.
  if (!options->embed.empty()) return print_embedding(*options);
  std::signal(SIGINT, [](int) { g_interrupted = true; });
  std::signal(SIGTERM, [](int) { g_interrupted = true; });

  // The event callback holds these three by reference, so they are declared before `capture` and
  // main must outwait the last event.
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  auto capture = mc::MeetingCapture::start(std::move(options->params), [&](mc::CaptureEvent event) {
    // Built before the lock, to hold it only for the output; the lock keeps two events from mixing
    // on one line. `replace` turns invalid UTF-8 into U+FFFD, where the default handler would
    // throw inside the callback.
    const std::string line = event_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    std::cout << line << '\n' << std::flush;
    if (std::holds_alternative<mc::CaptureEvent::ChannelFinished>(event.value)) ++finished;
    changed.notify_all();
  });
  if (!capture) {
    std::fprintf(stderr, "brevora-capture: %s\n", capture.error().to_string().c_str());
    return 1;
  }

  // Run until interrupted, the time is up, or (with files) both channels have ended.
  const auto deadline = options->seconds ? mc::CaptureClock::now() + std::chrono::duration_cast<mc::CaptureClock::duration>(
                                                                         std::chrono::duration<double>(*options->seconds))
                                         : mc::CaptureClock::time_point::max();
  {
    // Notifying a condition variable is not allowed in a signal handler, so the wait wakes at
    // least every 100 ms to look at g_interrupted and the clock. The enclosing block gives the
    // mutex back before stop: held any longer, it would block the callback.
    std::unique_lock lock(mutex);
    while (!g_interrupted && finished < 2 && mc::CaptureClock::now() < deadline)
      changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  std::move(*capture).stop();
  // When two files have played out, both finish events are already counted and the wait returns at
  // once. After an interrupt it has no time limit, so segments still queued get printed.
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished == 2; });  // the transcribers drain their queues
  return 0;
}
