/*
 * Supplies test audio as float samples, read from WAV files, spoken by espeak-ng or generated.
 * Speech takes the longest path: espeak-ng writes a temporary WAV file, read_wav() mixes it down
 * to mono and the resampler brings it to 16 kHz. Failures to read or speak show up as empty
 * samples or false, so callers have to check for them.
 */
#include "audio_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <unistd.h>

#include "meeting_capture/resample.h"
#include "wav.h"

namespace fixtures {
namespace {

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Audio read_wav(const std::filesystem::path& path) {
  const auto wav = capture_tool::read_wav(path);
  Audio audio;
  if (!wav) return audio;
  audio.rate = wav->rate;
  // Counts frames, not values; the division drops an incomplete last frame.
  audio.samples.resize(wav->samples.size() / wav->channels);
  for (std::size_t f = 0; f < audio.samples.size(); ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < wav->channels; ++c) sum += wav->samples[f * wav->channels + c];
    audio.samples[f] = sum / static_cast<float>(wav->channels);
  }
  return audio;
}

bool write_german_speech_wav(const std::string& text, const std::filesystem::path& out, const std::string& voice) {
  const std::string command =
      "espeak-ng -v " + shell_quote(voice) + " -w " + shell_quote(out.string()) + " " + shell_quote(text);
  return std::system(command.c_str()) == 0;
}

std::vector<float> german_speech(const std::string& text, const std::string& voice) {
  char name[] = "/tmp/brevora-espeak-XXXXXX";
  // mkstemp creates the file and fills in the unique name; the descriptor is closed because
  // espeak-ng opens the file by name.
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  close(fd);
  std::vector<float> out;
  if (write_german_speech_wav(text, name, voice)) {
    const Audio audio = read_wav(name);
    meeting_capture::Resampler resampler(audio.rate, 1);
    out = resampler.process(audio.samples);
  }
  std::filesystem::remove(name);
  return out;
}

void write_wav16k(const std::filesystem::path& path, const std::vector<float>& samples) {
  // Appends the value's bytes in the machine's own order, so the little-endian WAV fields need a
  // little-endian host.
  const auto put = [](std::string& out, auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  std::string file = "RIFF";
  put(file, static_cast<std::uint32_t>(36 + 2 * samples.size()));
  file += "WAVEfmt ";
  put(file, std::uint32_t{16});
  put(file, std::uint16_t{1});
  put(file, std::uint16_t{1});
  put(file, std::uint32_t{16000});
  put(file, std::uint32_t{32000});
  put(file, std::uint16_t{2});
  put(file, std::uint16_t{16});
  file += "data";
  put(file, static_cast<std::uint32_t>(2 * samples.size()));
  // The upper limit is one step below 1.0, because 1.0 * 32768 would not fit in 16 bits; the
  // largest value written is 32767.
  for (float s : samples)
    put(file, static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f)));
  std::ofstream(path, std::ios::binary) << file;
}

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

std::vector<float> white_noise(std::size_t samples, double dbfs, unsigned seed) {
  std::mt19937 rng(seed);
  // With a mean of zero the standard deviation is the RMS level: -30 dBFS gives about 0.032.
  std::normal_distribution<float> dist(0.0f, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
  std::vector<float> out(samples);
  for (auto& s : out) s = std::clamp(dist(rng), -1.0f, 1.0f);
  return out;
}

std::filesystem::path shared_dir() { return BREVORA_SHARED_DIR; }

void add_echo(std::vector<float>& heard, const std::vector<float>& played, std::size_t delay, float gain, double drift) {
  for (std::size_t i = 0; i < heard.size(); ++i) {
    // With delay 160 and drift 0.001, sample 16000 hears played sample 16000 - 160 - 16 = 15824.
    // Fractions are cut off, and positions outside played add nothing.
    const double at = static_cast<double>(i) - static_cast<double>(delay) - drift * static_cast<double>(i);
    if (at >= 0 && at < static_cast<double>(played.size())) heard[i] += gain * played[static_cast<std::size_t>(at)];
  }
}

}  // namespace fixtures
