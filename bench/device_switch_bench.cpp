// How fast the sources follow a change of the audio devices, and how true the time line stays:
// for each change, five times on a fresh private audio server (PulseAudio, then PipeWire), the
// time from the change to the first sample of the new stream, and the error of the time the
// segmenter gives to speech played into the new device a second later (on the channels that
// moved).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "meeting_capture/audio/mic.h"
#include "meeting_capture/audio/system.h"
#include "support/audio_fixtures.h"
#include "support/pulse_devices.h"

namespace mc = meeting_capture;
using namespace std::chrono_literals;

namespace {

// Measures one device change at a time and prints a table for each kind of audio server. main
// walks the servers and changes, print_row repeats measure and pools the figures, and measure does
// one full run: start both captures, make the change, play speech, stop, then evaluate the
// recorded chunks. All times are milliseconds since started_at on the capture clock, which is what
// makes chunk timestamps, the moment of the change and the playback times comparable. A figure
// with no samples is printed as NAN.
constexpr int kRepeats = 5;

struct Run {
  std::vector<double> latency_ms;  // per switched channel
  std::vector<double> error_ms;    // per channel that heard speech after the change
};

double since(mc::CaptureClock::time_point start) {
  return std::chrono::duration<double, std::milli>(mc::CaptureClock::now() - start).count();
}

// Gives nothing when the server, the preparation, a capture or the change fails. A run in which a
// channel merely never resumed still counts, with fewer entries.
std::optional<Run> measure(const fixtures::DeviceChange& change, fixtures::AudioServerKind kind) {
  fixtures::PrivateAudioServer server("bench", kind);
  if (!server.up() || !change.prepare(server)) return std::nullopt;
  auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
  const auto started_at = mc::CaptureClock::now();
  auto started_mic = mc::start_mic_capture(sender, started_at);
  auto system = mc::start_system_capture(sender, started_at);
  // Gives up this function's own sender. The loop that empties the queue ends only when no sender
  // is left, so one kept here would make it wait forever.
  sender.reset();
  if (!started_mic || !system) return std::nullopt;
  // Held in an optional so that the capture can be ended by destroying it at a chosen point.
  std::optional<mc::MicStream> mic(std::move(*started_mic));
  std::this_thread::sleep_for(300ms);
  double changed_at = 0.0;
  // The change itself reports its moment through the callback, so preparatory work before that is
  // not counted as latency.
  if (!change.change(server, [&] { changed_at = since(started_at); })) return std::nullopt;
  std::this_thread::sleep_for(1s);
  const auto& speech = [] {
    static const auto s = fixtures::german_speech("Ja, das passt mir gut.");
    return s;
  }();
  // Where the sound begins within the clip. Silence at its start must not look like an error of
  // the time line.
  const double onset = fixtures::sound_onset_ms(speech).value_or(0.0);
  const auto mic_heard = fixtures::play_heard_at(change.mic_feed_after, speech, started_at);
  const auto output_heard = fixtures::play_heard_at(change.output_after, speech, started_at);
  // Both captures end before the queue is read, so the loop below sees everything they sent and
  // then the end.
  mic.reset();
  (void)std::move(*system).stop();

  std::vector<mc::AudioChunk> chunks;
  while (auto chunk = receiver.receive()) chunks.push_back(std::move(*chunk));
  Run run;
  for (const auto channel : change.switched) {
    for (const auto& chunk : chunks) {
      // Only the first chunk marked as resumed on a channel counts: it opens the new stream.
      if (chunk.channel != channel || !chunk.resumed) continue;
      // The timestamp is taken as the chunk's end, so its length is subtracted, at 16 samples per
      // millisecond. 160 samples stamped 1510 began at 1500; with the change at 1400 the latency
      // is 100 ms.
      run.latency_ms.push_back(static_cast<double>(chunk.timestamp_ms) - static_cast<double>(chunk.samples.size() / 16) -
                               changed_at);
      break;
    }
  }
  // The channels that moved; where none had to, both.
  const auto counted = [&](mc::Channel channel) {
    return change.switched.empty() ||
           std::find(change.switched.begin(), change.switched.end(), channel) != change.switched.end();
  };
  for (const auto& [channel, heard] : {std::pair(mc::Channel::Me, mic_heard), std::pair(mc::Channel::Others, output_heard)}) {
    if (!heard || !counted(channel)) continue;
    // The search starts 300 ms before the expected onset so that speech placed too early is found
    // as well. Heard at 2000 with an onset of 40, it starts at 1740; a find at 2045 is an error of
    // +5 ms.
    const auto found = fixtures::ChannelTimeline(chunks, channel).onset_after(*heard + onset - 300.0);
    if (found) run.error_ms.push_back(*found - (*heard + onset));
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For an even count this is the upper of the two middle values: of four, the third.
  return values.empty() ? NAN : values[values.size() / 2];
}

double largest_magnitude(const std::vector<double>& values) {
  double most = 0.0;
  for (double v : values) most = std::max(most, std::abs(v));
  return values.empty() ? NAN : most;
}

void print_row(const fixtures::DeviceChange& change, fixtures::AudioServerKind kind) {
  std::vector<double> latency, error;
  for (int i = 0; i < kRepeats; ++i) {
    const auto run = measure(change, kind);
    // One failed run gives up the whole row, so a printed row rests on all its repeats.
    if (!run) {
      std::printf("%-55s could not be measured\n", change.name.c_str());
      return;
    }
    latency.insert(latency.end(), run->latency_ms.begin(), run->latency_ms.end());
    error.insert(error.end(), run->error_ms.begin(), run->error_ms.end());
  }
  std::printf("%-55s %9.1f ms %9.1f ms %9.1f ms %11.1f ms\n", change.name.c_str(), median(latency),
              latency.empty() ? NAN : *std::max_element(latency.begin(), latency.end()), median(error),
              largest_magnitude(error));
}

}  // namespace

int main() {
  for (const auto kind : {fixtures::AudioServerKind::PulseAudio, fixtures::AudioServerKind::PipeWire}) {
    std::printf("%-55s %12s %12s %12s %12s\n", (fixtures::name_of(kind) + ": change (5 runs each)").c_str(),
                "switch med", "switch max", "time err med", "|time err| max");
    for (const auto& change : fixtures::device_changes()) print_row(change, kind);
  }
  std::printf("switch: from the change command (for a plug-in: loading the new device; for a restart: starting\n"
              "the server, so its own start-up counts too) to the first sample of the new stream; time err:\n"
              "where the segmenter's time line puts speech played 1 s after the change, minus when it was heard.\n");
  return 0;
}
