// brevora-capture's WAV files: what the reader accepts and refuses, how the file sources stamp
// real-time playback, and how the tool answers bad arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "file_sources.h"
#include "meeting_capture/spool.h"
#include "spool/pcm16.h"
#include "spool/spool_writer.h"
#include "support/audio_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "support/tool_transcript.h"
#include "meeting_capture/queue.h"
#include "wav.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// A WAV file's header fields; data_bytes of zero-valued samples follow unless `declared_bytes`
// promises a different size.
struct WavHeader {
  // The defaults make the header of the accepted "mono" case, so each test case names only the
  // fields it changes.
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  // At the defaults 16000 samples of 2 bytes make 32000 bytes a second, so 3200 bytes last 100 ms.
  // write_wav ignores this field when it is handed samples.
  std::uint32_t data_bytes = 3200;
  // Goes only into the data chunk's own size field. The RIFF size at the top of the file still
  // counts the bytes really written.
  std::optional<std::uint32_t> declared_bytes = std::nullopt;
  // Setting it adds the extension fields but leaves `tag` alone, so the extensible cases set tag
  // 0xfffe as well.
  std::optional<std::uint16_t> extensible_subformat = std::nullopt;
};

// Appends the value's bytes as they lie in memory, which matches WAV's little-endian fields on a
// little-endian host. The width comes from T, so callers pass or cast to exactly the type the
// field needs: a plain int would write four bytes where a 16-bit field has two.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Builds the format chunk first because its length is needed for both the RIFF size and its own
// header. The file name holds the process id and `name`: test processes running side by side stay
// apart, but reusing a name within one process overwrites the earlier file. The caller removes the
// file.
fs::path write_wav(const std::string& name, const WavHeader& h, const std::string& samples = {}) {
  std::string format;
  put(format, h.tag);
  put(format, h.channels);
  put(format, h.rate);
  // Bytes per second: 48000 Hz * 2 channels * 16 bits / 8 = 192000. The product is unsigned
  // 32-bit, so the huge-rate case wraps instead of overflowing a signed type.
  put(format, static_cast<std::uint32_t>(h.rate * h.channels * h.bits / 8));
  // Bytes per frame: 2 channels * 16 bits / 8 = 4. With 65535 channels the result is 131070, which
  // the cast cuts to 16 bits.
  put(format, static_cast<std::uint16_t>(h.channels * h.bits / 8));
  put(format, h.bits);
  if (h.extensible_subformat) {
    // The count of extension bytes after this field: 2 + 4 + 2 + 14 = 22. Together with the 16
    // basic bytes and this field itself the chunk comes to 40 bytes.
    put(format, std::uint16_t{22});
    put(format, h.bits);
    put(format, std::uint32_t{0});
    put(format, *h.extensible_subformat);
    // The length is given because the literal contains zero bytes; without it append would stop at
    // the first one and the chunk would be too short for the 22 bytes announced above.
    format.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  }
  // Empty samples mean "fill with data_bytes zeros", so header-only cases need not build any
  // audio.
  std::string data = samples.empty() ? std::string(h.data_bytes, '\0') : samples;
  std::string file = "RIFF";
  // Everything after this field: 4 for "WAVE", 8 for each chunk's name and size, and the two
  // bodies. The default header gives 4 + 8 + 16 + 8 + 3200 = 3236.
  put(file, static_cast<std::uint32_t>(4 + 8 + format.size() + 8 + data.size()));
  file += "WAVEfmt ";
  put(file, static_cast<std::uint32_t>(format.size()));
  file += format;
  file += "data";
  put(file, h.declared_bytes.value_or(static_cast<std::uint32_t>(data.size())));
  file += data;
  const fs::path path = fs::temp_directory_path() / ("brevora-wav-" + std::to_string(::getpid()) + "-" + name + ".wav");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is returned.
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

// Standard error is folded into the output, so one string holds the transcript lines as well as
// warnings and errors. The arguments become part of a command line as they are, so the paths in
// them must need no quoting.
std::string run(const std::string& arguments, int& exit_code) {
  return fixtures::run_command_output(std::string(BREVORA_CAPTURE_TOOL) + " " + arguments + " 2>&1", exit_code);
}

}  // namespace

// The limits are tried from both sides: 1000 and 768000 Hz pass while rates far beyond them fail.
// For an extensible file the subformat decides: 1 is accepted, and 3 is refused with a message
// that shows the outer tag, 0xfffe.
TEST(WavReader, HeadersOutsideWhatHardwareDeliversAreRefused) {
  struct Case {
    const char* name;
    WavHeader header;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"mono", {}, nullptr},
      {"stereo-48k", {.channels = 2, .rate = 48000}, nullptr},
      {"extensible-pcm", {.tag = 0xfffe, .channels = 2, .extensible_subformat = 1}, nullptr},
      {"lowest-rate", {.rate = 1000}, nullptr},
      {"highest-rate", {.rate = 768000}, nullptr},
      {"one-hertz", {.rate = 1}, "sample rate 1 Hz is outside 1000 to 768000 Hz"},
      {"huge-rate", {.rate = 4294967295u}, "sample rate 4294967295 Hz is outside 1000 to 768000 Hz"},
      {"no-channels", {.channels = 0}, "0 channels; 1 to 32 are supported"},
      {"too-many-channels", {.channels = 65535}, "65535 channels; 1 to 32 are supported"},
      {"float-tag", {.tag = 3}, "format 0x0003 is not PCM"},
      {"unknown-tag", {.tag = 0x1234}, "format 0x1234 is not PCM"},
      {"extensible-float", {.tag = 0xfffe, .extensible_subformat = 3}, "format 0xfffe is not PCM"},
      {"24-bit", {.bits = 24}, "24-bit samples; only 16-bit PCM is read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_wav(c.name, c.header);
    const auto reader = capture_tool::WavReader::open(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(reader.has_value()) << reader.error();
      EXPECT_EQ(reader->rate(), c.header.rate);
      EXPECT_EQ(reader->channels(), c.header.channels);
    } else {
      ASSERT_FALSE(reader.has_value());
      // Compared whole, not as a substring: the message starts with the path, so a user who gives
      // two files can tell which one was refused.
      EXPECT_EQ(reader.error(), path.string() + ": " + c.error);
    }
    fs::remove(path);
  }
  // This file is never created, so its name needs no process id.
  const fs::path missing = fs::temp_directory_path() / "brevora-no-such.wav";
  EXPECT_EQ(capture_tool::WavReader::open(missing).error(), missing.string() + ": not found");
  const auto text = fs::temp_directory_path() / ("brevora-text-" + std::to_string(::getpid()) + ".wav");
  std::ofstream(text) << "hello, this is no audio";
  EXPECT_EQ(capture_tool::WavReader::open(text).error(), text.string() + ": not a WAV file");
  fs::remove(text);
}

TEST(WavReader, ShortDataIsReadToItsEndAndCounted) {
  std::string samples;
  // The list holds ints, but the loop variable narrows each to 16 bits before put sees it. The
  // four samples therefore take 8 bytes, the 8 subtracted in the "promises-more" case.
  for (std::int16_t v : {0, 16384, -32768, 32767}) put(samples, v);
  struct Case {
    const char* name;
    std::optional<std::uint32_t> declared;
    std::uint64_t missing;
  };
  // Missing bytes are the declared size less what is there: 336000 - 8 = 335992. The two
  // placeholder sizes are no promise of that much data, so they count as nothing missing although
  // the file is far shorter.
  const Case cases[] = {
      {"exact", std::nullopt, 0},
      {"promises-more", 336000, 336000 - 8},
      {"streaming-placeholder", 0x7ffff000u, 0},
      {"placeholder-all-ones", 0xffffffffu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_wav(c.name, {.declared_bytes = c.declared}, samples);
    auto reader = capture_tool::WavReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader->missing_bytes(), c.missing);
    // Samples are divided by 32768: 16384 becomes 0.5 and -32768 exactly -1, while 32767 stays
    // just below 1. Asking for 100 yields the four there are.
    EXPECT_THAT(reader->read(100), testing::ElementsAre(0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f));
    // Once the data is used up, an empty result marks the end.
    EXPECT_TRUE(reader->read(100).empty());
    fs::remove(path);
  }
}

// Each block is stamped with the instant of its first sample on the file's own time line.
TEST(FileSources, RealTimeStampsFollowTheFilesOwnTimeLine) {
  // Long enough that reading it whole before playing would show in the first stamps.
  const auto path = write_wav("long", {.channels = 2, .rate = 48000, .data_bytes = 48000 * 4 * 30});
  auto sources = capture_tool::file_sources({path, path, false});
  // Both sources send into one queue, so their chunks arrive interleaved in no fixed order and are
  // sorted by channel below.
  auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
  // One start instant is passed to both sources, so that both channels count from the same zero.
  const auto started = mc::CaptureClock::now();
  auto mic = sources->start_mic(sender, started);
  auto system = sources->start_system(sender, started);
  ASSERT_TRUE(mic.has_value() && system.has_value());
  std::vector<std::uint64_t> stamps[2];
  // Runs until the slower channel has 20 blocks. The other may have more by then, which is why
  // only the first 20 of each are compared.
  while (stamps[0].size() < 20 || stamps[1].size() < 20) {
    auto chunk = receiver.receive();
    ASSERT_TRUE(chunk.has_value());
    stamps[chunk->channel == mc::Channel::Me ? 0 : 1].push_back(chunk->timestamp_ms);
  }
  // Both sources are let go before the file they play is removed.
  mic->reset();
  system->reset();
  // Block i must carry exactly 10 * i ms, so 0, 10, up to 190. The check has no tolerance: a stamp
  // that included scheduling delay would fail it.
  for (const auto& channel : stamps)
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(channel[i], 10 * i) << "block " << i;
  fs::remove(path);
}

TEST(CaptureTool, EchoCancellationCanBeTurnedOff) {
  const auto path = write_wav("tool-echo", {.data_bytes = 32000});
  const std::string common = "--fast --model " + fixtures::tiny_whisper_model().string() + " --vad-model " +
                             fixtures::silero_model().string() + " --me " + path.string() + " --others " + path.string();
  // The empty flag checks the default. Each flag brings its own leading space, as it is appended
  // straight to the last path.
  for (const auto& [flag, state] : {std::pair{"", "on"}, std::pair{" --no-echo-cancel", "off"}}) {
    int exit_code = -1;
    const std::string output = run(common + flag, exit_code);
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_THAT(output, HasSubstr(std::string("[pipeline] echo cancellation ") + state + "\n"));
  }
  fs::remove(path);
}

TEST(CaptureTool, RefusesBadArgumentsAndFiles) {
  const auto one_hertz = write_wav("tool-one-hertz", {.rate = 1, .data_bytes = 2'000'000});
  // No data at all behind a declared 336000 bytes, so the warning must name the full 336000 as
  // missing.
  const auto truncated = write_wav("tool-truncated", {.data_bytes = 0, .declared_bytes = 336000});
  const fs::path missing = fs::temp_directory_path() / "brevora-tool-missing.wav";
  struct Case {
    std::string arguments;
    int exit_code;
    std::string output;
  };
  // Neither model exists. Cases that use these paths and still expect another message show that
  // the check in question comes before the models are loaded.
  const std::string models = "--model /nonexistent/model.bin --vad-model /nonexistent/vad.bin ";
  const auto quiet = write_wav("tool-quiet", {.data_bytes = 32000});
  // Here the models and audio do exist, so asking for whisper fails on the kind of model and not
  // on a missing file.
  const std::string parakeet_file = "--model " + fixtures::tiny_parakeet_model().string() + " --vad-model " +
                                    fixtures::silero_model().string() + " --me " + quiet.string() + " --others " +
                                    quiet.string();
  // Exit code 2 stands for a command line that is refused as such, 1 for files or models that fail
  // once they are opened. "nan" has its own case because it can parse as a number, yet comparisons
  // with it are false.
  const Case cases[] = {
      {"--transcriber gpu " + models, 2, "--transcriber takes auto, whisper or parakeet, not \"gpu\""},
      {"--transcriber whisper " + parakeet_file, 1, "is a parakeet model, not a whisper model"},
      {"--seconds abc " + models, 2, "--seconds takes a positive number, not \"abc\""},
      {"--seconds -1 " + models, 2, "--seconds takes a positive number, not \"-1\""},
      {"--seconds nan " + models, 2, "--seconds takes a positive number, not \"nan\""},
      {"--seconds 0 " + models, 2, "--seconds takes a positive number, not \"0\""},
      {"--bogus 1 " + models, 2, "unknown option --bogus"},
      {models + "--me " + missing.string() + " --others " + missing.string(), 1, missing.string() + ": not found"},
      {models + "--me " + one_hertz.string() + " --others " + one_hertz.string(), 1,
       one_hertz.string() + ": sample rate 1 Hz is outside 1000 to 768000 Hz"},
      {"--embed " + quiet.string(), 2, "--embed needs --speaker-model"},
      {"--embed " + missing.string() + " --speaker-model /nonexistent/speaker.onnx", 1, missing.string() + ": not found"},
      {"--embed " + quiet.string() + " --speaker-model /nonexistent/speaker.onnx", 1,
       "speaker model error: \"/nonexistent/speaker.onnx\": cannot be opened"},
      // The sources open before the models load: the warning comes, then the model error.
      {models + "--me " + truncated.string() + " --others " + truncated.string(), 1,
       "[wav] " + truncated.string() + ": the data ends 336000 bytes before the size its header declares"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    int exit_code = -1;
    const std::string output = run(c.arguments, exit_code);
    EXPECT_EQ(exit_code, c.exit_code) << output;
    // Only a substring is required, since other lines may surround the message.
    EXPECT_THAT(output, HasSubstr(c.output));
  }
  fs::remove(one_hertz);
  fs::remove(truncated);
  fs::remove(quiet);
}

// Played as fast as it can be read the transcriber falls behind, and the two files' chunks reach
// the echo canceller interleaved as the load has them; the canceller's output and each segment's
// window depend on the audio alone, so Parakeet gives the page the same events, text and all, on
// both channels.
TEST(CaptureTool, RealTimeAndFastPlaybackGiveTheSameTranscript) {
  const auto far = fixtures::german_speech(
      "Guten Morgen. Wir fangen mit dem ersten Punkt an. Die Lieferung kommt am Donnerstag. "
      "Das Lager ist informiert, und die Rechnung geht morgen raus. Gibt es dazu Fragen?");
  // The user answers once the other side is done, the speakers' echo of it in the microphone
  // (60 ms, -12 dB, drifting 1 ms per second).
  auto heard = fixtures::german_speech("Ja, eine Frage habe ich noch zur Rechnung.", "de+f3");
  // Silence as long as the far speech plus 8000 samples, half a second at 16 kHz. It goes in
  // before the echo is added, so the echo lies over silence and the answer follows it.
  heard.insert(heard.begin(), far.size() + 8000, 0.0f);
  // 960 samples at 16 per millisecond are the 60 ms, and a gain of 0.25 is about -12 dB.
  fixtures::add_echo(heard, far, 960, 0.25f, 0.001);
  const fs::path me = fs::temp_directory_path() / ("brevora-tool-me-" + std::to_string(::getpid()) + ".wav");
  const fs::path others = fs::temp_directory_path() / ("brevora-tool-others-" + std::to_string(::getpid()) + ".wav");
  fixtures::write_wav16k(me, heard);
  fixtures::write_wav16k(others, far);
  const std::string common = "--transcriber parakeet --model " + fixtures::tiny_parakeet_model().string() +
                             " --vad-model " + fixtures::silero_model().string() + " --me " + me.string() +
                             " --others " + others.string();
  int exit_code = -1;
  const std::string fast = run(common + " --fast", exit_code);
  ASSERT_EQ(exit_code, 0) << fast;
  // A second fast run, because the interleaving can differ from run to run: one match could be
  // luck.
  const std::string again = run(common + " --fast", exit_code);
  ASSERT_EQ(exit_code, 0) << again;
  const std::string real_time = run(common, exit_code);
  ASSERT_EQ(exit_code, 0) << real_time;
  const auto events = fixtures::tool_transcript(real_time);
  // Guards the comparisons below, which would also hold if all the runs printed nothing.
  EXPECT_GE(events.size(), 3u) << real_time;
  // Equal transcripts could all lack the answer, for instance if it were cancelled along with the
  // echo, so "me" must appear at least once.
  EXPECT_TRUE(std::ranges::any_of(events, [](const fixtures::Said& event) { return std::get<0>(event) == "me"; })) << real_time;
  EXPECT_EQ(fixtures::tool_transcript(fast), events) << "fast:\n" << fast << "\nreal time:\n" << real_time;
  EXPECT_EQ(fixtures::tool_transcript(again), events) << "fast again:\n" << again << "\nreal time:\n" << real_time;
  fs::remove(me);
  fs::remove(others);
}

// A kept meeting transcribed again from its spool gives the page the events the capture gave when
// it heard the same audio.
TEST(CaptureTool, AKeptMeetingIsTranscribedAgainFromItsSpool) {
  const auto said = fixtures::german_speech("Guten Morgen. Die Lieferung kommt am Donnerstag. Gibt es dazu Fragen?");
  const auto answer = fixtures::german_speech("Ja, eine Frage habe ich noch.", "de+f3");
  const fixtures::TempDir dir("brevora-tool-spool");
  const auto me = dir.path() / "me.wav", others = dir.path() / "others.wav";
  fixtures::write_wav16k(me, answer);
  fixtures::write_wav16k(others, said);
  // The spool as the capture wrote it: what it heard of each file, in its one quantisation.
  const auto kept = dir.path() / "kept";
  for (const auto& [file, channel] : {std::pair{me, mc::Channel::Me}, std::pair{others, mc::Channel::Others}}) {
    // The writer lives for one pass of the loop, so each channel's spool is finished with before
    // the tool reads the folder. The samples are read back from the WAV file and not taken from
    // the generated speech, so the spool starts from the same 16-bit audio the tool hears.
    auto writer = mc::detail::SpoolWriter::create(mc::spool_file(kept, channel), channel);
    ASSERT_TRUE(writer.has_value());
    (*writer)->write(0, mc::detail::quantise(fixtures::read_wav(file).samples));
  }
  const std::string models = "--transcriber parakeet --model " + fixtures::tiny_parakeet_model().string() +
                             " --vad-model " + fixtures::silero_model().string();
  int exit_code = -1;
  // The spool was filled straight from the files with no echo cancellation, so this run has to
  // leave it off for the two transcripts to be comparable.
  const std::string heard = run(models + " --fast --no-echo-cancel --me " + me.string() + " --others " + others.string(), exit_code);
  ASSERT_EQ(exit_code, 0) << heard;
  // The spool folder supplies both channels, so neither --me nor --others is given.
  const std::string again = run(models + " --spool " + kept.string(), exit_code);
  ASSERT_EQ(exit_code, 0) << again;
  EXPECT_GE(fixtures::tool_transcript(heard).size(), 2u) << heard;
  EXPECT_EQ(fixtures::tool_transcript(again), fixtures::tool_transcript(heard)) << "again:\n" << again << "\nheard:\n" << heard;
  // A spool path that does not exist is refused as a bad argument. The call also sets exit_code,
  // which the next line checks.
  EXPECT_EQ(run(models + " --spool " + (dir.path() / "none").string(), exit_code).find("is no folder") != std::string::npos, true);
  EXPECT_EQ(exit_code, 2);
}

// The whole file's embedding, as a reference check would read it: the speaker network with random
// weights, against PyTorch's embedding of the same speech (here once through 16-bit samples).
TEST(CaptureTool, EmbedPrintsTheFilesSpeakerEmbedding) {
  std::ifstream in(fs::path(BREVORA_SPEAKER_REFERENCE_DIR) / "embeddings.json");
  const auto reference = nlohmann::json::parse(in).at(1);  // 3.5 s of speech
  const fs::path wav = fs::temp_directory_path() / ("brevora-tool-embed-" + std::to_string(::getpid()) + ".wav");
  fixtures::write_wav16k(wav, reference["samples"].get<std::vector<float>>());
  int exit_code = -1;
  // Does not use run(), which would mix standard error into the output: here the whole output has
  // to parse as one JSON array.
  const std::string output = fixtures::run_command_output(
      std::string(BREVORA_CAPTURE_TOOL) + " --embed " + wav.string() + " --speaker-model " +
          (fs::path(BREVORA_SPEAKER_REFERENCE_DIR) / "resnet34_folded.onnx").string() + " 2>/dev/null",
      exit_code);
  ASSERT_EQ(exit_code, 0) << output;
  const auto embedding = nlohmann::json::parse(output).get<std::vector<double>>();
  const auto expected = reference["embedding"].get<std::vector<double>>();
  // Has to stop the test on a mismatch, since the loop below indexes both vectors by the expected
  // size.
  ASSERT_EQ(embedding.size(), expected.size());
  // Sums for the cosine similarity, ab / sqrt(aa * bb). It is 1 for vectors of the same direction
  // whatever their length, and 0.999 leaves room for the rounding to 16-bit samples.
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    ab += embedding[i] * expected[i], aa += embedding[i] * embedding[i], bb += expected[i] * expected[i];
  EXPECT_GE(ab / std::sqrt(aa * bb), 0.999);
  fs::remove(wav);
}

namespace {

// One remote participant: German speech in a frequency band of its own over a steady noise floor,
// which the stand-in embedder (the spread of each mel bin over time) tells apart.
std::vector<float> voice_in_band(const std::string& text, const std::string& band) {
  // The directory is the same for every call in this process and is deleted at the end, so calls
  // must follow one another and not overlap.
  const fs::path dir = fs::temp_directory_path() / ("brevora-tool-voice-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fixtures::write_wav16k(dir / "plain.wav", fixtures::german_speech(text));
  // The three sox steps are joined with &&, so the code is 0 only if all succeed. The noise is
  // made as long as the filtered speech, whose duration soxi reports, so it covers the voice from
  // start to end when they are mixed.
  int exit_code = -1;
  // Every sox call repeatable (-R): its dither is random otherwise, and so would be the cuts.
  fixtures::run_command_output("sox -q -R " + (dir / "plain.wav").string() + " -b 16 " + (dir / "band.wav").string() +
                                   " sinc " + band + " && sox -q -R -n -r 16000 -c 1 -b 16 " + (dir / "noise.wav").string() +
                                   " synth \"$(soxi -D " + (dir / "band.wav").string() + ")\" whitenoise vol 0.002" +
                                   " && sox -q -R -m " + (dir / "band.wav").string() + " " + (dir / "noise.wav").string() +
                                   " " + (dir / "voice.wav").string(),
                               exit_code);
  // Stays empty when sox fails, which the caller checks for.
  std::vector<float> out;
  if (exit_code == 0) out = fixtures::read_wav(dir / "voice.wav").samples;
  fs::remove_all(dir);
  return out;
}

}  // namespace

// Two remote participants take turns on "others": each keeps its label through the meeting, and
// "me" is labelled "me". The embedder is a stand-in keyed to who speaks, loaded from its ONNX file
// like the real network. (Its key, the bands a voice uses, separates only two voices that the
// voice detector still hears as speech: above 1 kHz alone it hears none.)
TEST(CaptureTool, RemoteVoicesKeepTheirLabels) {
  // The first of each pair is the band given to sox's sinc filter: "-1000" keeps what lies below 1
  // kHz, "800-3000" what lies between the two.
  const std::pair<const char*, const char*> voices[] = {
      {"-1000", "Guten Morgen, wir fangen mit dem Bericht an. Die Lieferung kommt am Donnerstag."},
      {"800-3000", "Die Rechnung geht morgen raus, und das Lager ist informiert."}};
  std::vector<float> others;
  std::vector<std::pair<std::uint64_t, int>> turns;  // where each turn starts, and whose it is
  // Three rounds of both voices make six turns, so each voice comes back twice after the other has
  // spoken and must get its old label again.
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 2; ++v) {
      const auto speech = voice_in_band(voices[v].second, voices[v].first);
      ASSERT_FALSE(speech.empty());
      // Taken before the speech is appended, so it is the turn's start; at 16 kHz, samples / 16
      // are milliseconds.
      turns.emplace_back(others.size() / 16, v);
      others.insert(others.end(), speech.begin(), speech.end());
      // 24000 zeros are 1.5 s of silence, which keeps the turns apart and is longer than the 1100
      // ms allowance used below to match segments to turns.
      others.resize(others.size() + 24000, 0.0f);
    }
  const fs::path me = fs::temp_directory_path() / ("brevora-tool-3v-me-" + std::to_string(::getpid()) + ".wav");
  const fs::path others_file = fs::temp_directory_path() / ("brevora-tool-3v-others-" + std::to_string(::getpid()) + ".wav");
  auto heard = fixtures::german_speech("Ja, das passt mir gut.", "de+f3");
  // Silence brings the microphone file to the same length as the other side's.
  heard.resize(others.size(), 0.0f);
  fixtures::write_wav16k(me, heard);
  fixtures::write_wav16k(others_file, others);
  int exit_code = -1;
  const std::string output = run(
      "--transcriber parakeet --model " + fixtures::tiny_parakeet_model().string() + " --vad-model " +
          fixtures::silero_model().string() + " --no-echo-cancel --fast --speaker-model " +
          (fs::path(BREVORA_SPEAKER_REFERENCE_DIR) / "voice_key.onnx").string() + " --me " + me.string() + " --others " +
          others_file.string(),
      exit_code);
  ASSERT_EQ(exit_code, 0) << output;
  std::map<int, std::set<std::string>> labels_of_voice;
  std::set<std::string> me_labels;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The output also holds log lines from standard error; only lines that begin like a transcript
    // event are parsed.
    if (!line.starts_with("{\"channel\"")) continue;
    const auto json = nlohmann::json::parse(line);
    ASSERT_TRUE(json.contains("speaker")) << line;
    if (json["channel"] == "me") {
      me_labels.insert(json["speaker"]);
      continue;
    }
    const std::uint64_t start = json["startMs"];
    int voice = turns.front().second;
    // Turns are in ascending order, so the last one that matches wins. With a turn at 5000 ms, a
    // segment starting at 4200 belongs to it, as 5000 <= 5300; one starting at 3800 still belongs
    // to the turn before.
    for (const auto& [at, v] : turns)
      if (at <= start + 1100) voice = v;  // a segment starts up to a second before its speech
    labels_of_voice[voice].insert(json["speaker"]);
  }
  EXPECT_EQ(me_labels, std::set<std::string>{"me"});
  // Both voices must have produced segments, or the checks per voice would pass with one of them
  // never heard.
  ASSERT_EQ(labels_of_voice.size(), 2u) << output;
  std::set<std::string> all;
  for (const auto& [voice, labels] : labels_of_voice) {
    // One label per voice across all its turns: a second would mean that a returning speaker was
    // taken for someone new.
    EXPECT_EQ(labels.size(), 1u) << "voice " << voice << "\n" << output;
    all.insert(labels.begin(), labels.end());
  }
  // The union catches the opposite mistake: if both voices shared one label, each would pass the
  // check above, but only one name would be left here.
  EXPECT_EQ(all, (std::set<std::string>{"others-1", "others-2"})) << output;
  fs::remove(me);
  fs::remove(others_file);
}
