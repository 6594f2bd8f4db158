/*
 * Gives a test its own sound server with virtual devices, and the means to time sound through it.
 * PrivateAudioServer starts the server by script, points PULSE_SERVER at it and changes its
 * devices with shell commands; device_changes lists such changes as ready-made cases.
 * play_heard_at plays samples and tells when they are heard, while ChannelTimeline puts captured
 * chunks on a time line in which sound can be looked up.
 */
#include "support/pulse_devices.h"

#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <thread>

#include "support/process.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;

namespace fixtures {
namespace {

constexpr std::size_t kWindow = 160;  // 10 ms at 16 kHz

// `n` must not be 0, as the sum is divided by it.
float window_rms(const float* samples, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

}  // namespace

std::string name_of(AudioServerKind kind) { return kind == AudioServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }

void PrintTo(AudioServerKind kind, std::ostream* out) { *out << name_of(kind); }

PrivateAudioServer::PrivateAudioServer(const std::string& name, AudioServerKind kind)
    : script_(std::string(BREVORA_TESTS_DIR "/support/") +
              (kind == AudioServerKind::PipeWire ? "pipewire_server.sh" : "pulse_server.sh")),
      dir_(fs::temp_directory_path() / ("brevora-audio-" + name + "-" + std::to_string(::getpid()))) {
  // Kept for the destructor, which restores the old value or unsets the variable where there was
  // none. The environment belongs to the whole process: with two servers alive, commands go to the
  // one set last.
  if (const char* server = std::getenv("PULSE_SERVER")) saved_server_ = server;
  up_ = run_command(script_ + " start " + dir_.string()) == 0;
  ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
}

PrivateAudioServer::~PrivateAudioServer() {
  // The script is given the directory to stop the server, so it runs before the directory is
  // removed.
  run_command(script_ + " stop " + dir_.string());
  fs::remove_all(dir_);
  if (saved_server_) {
    ::setenv("PULSE_SERVER", saved_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

bool PrivateAudioServer::pactl(const std::string& args) const {
  return run_command("pactl " + args + " >/dev/null 2>&1") == 0;
}

bool PrivateAudioServer::add_output(const std::string& sink, const std::string& format) const {
  // Described as a headset, so that the server takes it as the default when the default goes
  // (PulseAudio ranks by class and form factor, PipeWire's session manager by priority.session).
  if (!pactl("load-module module-null-sink sink_name=" + sink + " " + format +
             " \"sink_properties='device.class=sound device.form_factor=headphones priority.session=2000"
             " device.description=" + sink + "'\""))
    return false;
  // A recorder on the sink's monitor keeps the sink in use, for servers that suspend idle ones. It
  // runs in the background, and its process id is added to a file in the server's directory.
  run_command("parec --latency-msec=20 -d " + sink + ".monitor >/dev/null 2>&1 & echo $! >> " +
              (dir_ / "keepalive.pids").string());
  return pactl("suspend-sink " + sink + " 1") && pactl("suspend-sink " + sink + " 0");
}

bool PrivateAudioServer::add_microphone(const std::string& source, const std::string& feed,
                                        const std::string& format) const {
  // The microphone is the monitor of a silent output under a new name: what a test plays to `feed`
  // is recorded from `source`. `format` applies to the source only; the feed keeps the server's
  // default.
  return add_output(feed) && pactl("load-module module-remap-source source_name=" + source + " master=" + feed +
                                   ".monitor " + format + " source_properties=device.description=" + source);
}

bool PrivateAudioServer::remove(const std::string& device) const {
  // Finds the module by the name it was loaded with and unloads it by the index in the first
  // column. The name must be followed by a space or the line's end, so "headset" does not match
  // "headset_mic". Removing a microphone leaves its feed loaded.
  return run_command("pactl unload-module $(pactl list short modules | awk '/(sink|source)_name=" + device +
                     "( |$)/ {print $1}') >/dev/null 2>&1") == 0;
}

void PrivateAudioServer::kill() const { run_command("kill -KILL $(cat " + (dir_ / "daemon.pid").string() + ")"); }
// A stopped daemon keeps its connections open but answers nothing until thaw lets it go on; kill
// ends it without any clean-up.
void PrivateAudioServer::freeze() const { run_command("kill -STOP $(cat " + (dir_ / "daemon.pid").string() + ")"); }
void PrivateAudioServer::thaw() const { run_command("kill -CONT $(cat " + (dir_ / "daemon.pid").string() + ")"); }

bool PrivateAudioServer::restart() {
  // The same directory as before, so PULSE_SERVER stays right for the new daemon.
  up_ = run_command(script_ + " start " + dir_.string()) == 0;
  return up_;
}

int PrivateAudioServer::recording_streams() const {
  // Beside the server's directory, not in it. The number comes from wc, so a pactl that prints no
  // lines counts as 0; -1 means the file could not be read or was empty.
  const fs::path out = dir_.string() + ".streams";
  run_command("pactl list short source-outputs | wc -l > " + out.string());
  std::ifstream in(out);
  int n = -1;
  in >> n;
  fs::remove(out);
  return n;
}

// In each case the first function prepares the devices and the second makes the change. The second
// calls mark() just before its last step, after any waiting time, so the wait is not counted from
// the mark. In `return mark(), ...` the comma runs mark first and returns the result of the
// command.
std::vector<DeviceChange> device_changes() {
  using Server = PrivateAudioServer;
  using Mark = DeviceChange::Mark;
  using mc::Channel;
  using namespace std::chrono_literals;
  const auto nothing = [](Server&) { return true; };
  return {
      {"default output changed (to 44.1 kHz mono)",
       [](Server& s) { return s.add_output("headset", "rate=44100 channels=1 channel_map=mono"); },
       [](Server& s, const Mark& mark) { return mark(), s.pactl("set-default-sink headset"); }, "mic_feed", "headset", {Channel::Others},
       {"[system] following default output: headset"}, {"[mic] following"}},
      {"recorded output removed", [](Server& s) { return s.add_output("headset"); },
       [](Server& s, const Mark& mark) { return mark(), s.remove("meeting_out"); }, "mic_feed", "headset", {Channel::Others},
       {"[system] following default output: headset"}, {"[mic] following"}},
      {"default input changed (to 16-bit 44.1 kHz stereo)",
       [](Server& s) {
         // This microphone has a feed of its own, so the case names headset_feed where cases that
         // keep the old microphone name mic_feed.
         return s.add_microphone("headset_mic", "headset_feed",
                                 "format=s16le rate=44100 channels=2 channel_map=front-left,front-right");
       },
       [](Server& s, const Mark& mark) { return mark(), s.pactl("set-default-source headset_mic"); }, "headset_feed", "meeting_out",
       {Channel::Me}, {"[mic] following default input: headset_mic"}, {"[system] following", "stream error"}},
      {"recorded input removed, a new one plugged in 1 s later", nothing,
       [](Server& s, const Mark& mark) {
         // Kept until after the mark: if the removal failed, the new microphone is not added and
         // the case reports failure.
         const bool removed = s.remove("mic");
         std::this_thread::sleep_for(1s);
         mark();
         return removed && s.add_microphone("headset_mic", "headset_feed");
       },
       "headset_feed", "meeting_out", {Channel::Me},
       {"[mic] following default input: headset_mic"}, {"[system] following", "no default input config"}},
      {"default input set to a monitor", nothing,
       [](Server& s, const Mark& mark) { return mark(), s.pactl("set-default-source meeting_out.monitor"); }, "mic_feed", "meeting_out", {},
       {}, {"following", "stream error"}},
      {"audio server restarted", nothing,
       [](Server& s, const Mark& mark) {
         s.kill();
         std::this_thread::sleep_for(1s);
         mark();
         return s.restart();
       },
       "mic_feed", "meeting_out", {Channel::Me, Channel::Others},
       {"[mic] stream error: ", "[mic] following default input: ", "[system] following default output: "}, {}},
  };
}

std::optional<double> play_heard_at(const std::string& sink, const std::vector<float>& samples,
                                    mc::CaptureClock::time_point since) {
  // Matches the float vectors, so they can be written without conversion.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, 1};
  // A short buffer, so that what is written is heard soon and the latency reading is tight.
  pa_buffer_attr attr{};
  // -1 leaves a value to the server. Only the target length is set: 2 * 160 samples of 4 bytes are
  // 1280 bytes, or 20 ms.
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(2 * kWindow * sizeof(float));
  int error = 0;
  // A null device name means the server's default output.
  pa_simple* stream = pa_simple_new(nullptr, "brevora-test", PA_STREAM_PLAYBACK, sink.empty() ? nullptr : sink.c_str(),
                                    "speech", &spec, nullptr, &attr, &error);
  if (stream == nullptr) return std::nullopt;
  const auto write = [&](const float* data, std::size_t n) {
    return pa_simple_write(stream, data, n * sizeof(float), &error) == 0;
  };
  // 200 ms of silence first, so the stream runs steadily when the latency is read.
  const std::vector<float> lead(20 * kWindow, 0.0f);
  bool ok = true;
  for (std::size_t at = 0; ok && at < lead.size(); at += kWindow) ok = write(lead.data() + at, kWindow);
  // Clock and latency are read together, with no write between them and the first of `samples`.
  // The latency, in microseconds, is how long data written now takes to be heard: read 5000 ms
  // after `since`, 30000 gives 5030 ms.
  const auto now = mc::CaptureClock::now();
  const pa_usec_t latency = ok ? pa_simple_get_latency(stream, &error) : 0;
  for (std::size_t at = 0; ok && at < samples.size(); at += kWindow)
    ok = write(samples.data() + at, std::min(kWindow, samples.size() - at));
  // Waits until everything has been played, so the sound is over when this returns.
  ok = ok && pa_simple_drain(stream, &error) == 0;
  pa_simple_free(stream);
  if (!ok) return std::nullopt;
  // The next sample written after the reading was the first of `samples`.
  return std::chrono::duration<double, std::milli>(now - since).count() + static_cast<double>(latency) / 1000.0;
}

std::optional<double> sound_onset_ms(const std::vector<float>& samples) {
  // Looks at whole windows only, so the result is a multiple of 10 ms and a shorter rest at the
  // end is ignored: a window starting at sample 4800 gives 300.
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow)
    if (window_rms(samples.data() + at, kWindow) > kSoundLevel) return static_cast<double>(at) / 16.0;
  return std::nullopt;
}

ChannelTimeline::ChannelTimeline(const std::vector<mc::AudioChunk>& chunks, mc::Channel channel) {
  for (const auto& chunk : chunks) {
    if (chunk.channel != channel) continue;
    // A run is a stretch without gaps. Within it time is counted from the samples alone and later
    // time stamps are ignored; a resumed chunk starts a new run, so a gap does not shift what
    // follows.
    if (runs_.empty() || chunk.resumed) {
      // The very first time stamp is taken as the end of its chunk, that of a resumed chunk as its
      // start: a first chunk of 160 samples stamped 250 starts at 240, a resumed one stamped 900
      // at 900.
      const double length_ms = runs_.empty() ? 0.0 : static_cast<double>(chunk.samples.size() / 16);
      runs_.push_back({static_cast<double>(chunk.timestamp_ms) - length_ms, {}});
    }
    runs_.back().samples.insert(runs_.back().samples.end(), chunk.samples.begin(), chunk.samples.end());
  }
}

template <typename Visit>
void ChannelTimeline::windows(double from_ms, double to_ms, Visit visit) const {
  // Calls `visit` with the start time and level of each window that starts from from_ms to to_ms,
  // both included. When `visit` returns false the whole walk ends, while passing to_ms ends only
  // the current run.
  for (const auto& run : runs_) {
    for (std::size_t at = 0; at + kWindow <= run.samples.size(); at += kWindow) {
      const double time = run.start_ms + static_cast<double>(at) / 16.0;
      if (time < from_ms) continue;
      if (time > to_ms) break;
      if (!visit(time, window_rms(run.samples.data() + at, kWindow))) return;
    }
  }
}

std::optional<double> ChannelTimeline::onset_after(double from_ms) const {
  std::optional<double> onset;
  // 1e12 ms stands for no upper limit. Returning false once the onset is set stops at the first
  // loud window.
  windows(from_ms, 1e12, [&](double time, float level) {
    if (level > kSoundLevel) onset = time;
    return !onset;
  });
  return onset;
}

float ChannelTimeline::loudest_between(double from_ms, double to_ms) const {
  // Stays 0 when no window falls in the range, so missing audio and silence look the same.
  float loudest = 0.0f;
  windows(from_ms, to_ms, [&](double, float level) {
    loudest = std::max(loudest, level);
    return true;
  });
  return loudest;
}

std::vector<std::string> recorder_command(const std::string& device, const std::string& name, const std::string& id) {
  // Separate arguments rather than a shell line, so names with spaces need no quoting. The
  // recording itself goes to /dev/null.
  std::vector<std::string> argv = {"parecord", "--device=" + device, "--property=application.name=" + name};
  if (!id.empty()) argv.push_back("--property=application.id=" + id);
  argv.push_back("/dev/null");
  return argv;
}

}  // namespace fixtures
