// Parakeet through whisper.cpp's parakeet API, on a tiny random-weight model, and how a capture
// chooses between it and Whisper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "meeting_capture/model.h"
#include "meeting_capture/parakeet_provider.h"
#include "meeting_capture/transcriber.h"
#include "meeting_capture/whisper_provider.h"
#include "support/audio_fixtures.h"
#include "support/test_models.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;

namespace {

// The first `bytes` of `model`, as a damaged download would leave it.
fs::path truncated(const fs::path& model, std::size_t bytes, const char* name) {
  std::ifstream in(model, std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  const fs::path out = fs::current_path() / name;
  std::ofstream(out, std::ios::binary).write(data.data(), static_cast<std::streamsize>(in.gcount()));
  return out;
}

const std::vector<float>& german() {
  static const auto audio = fixtures::german_speech("Wir treffen uns morgen um zehn Uhr im großen Saal.");
  return audio;
}

}  // namespace

TEST(ParakeetProvider, GermanSpeechGivesTimedText) {
  auto model = mc::ParakeetModel::load(fixtures::tiny_parakeet_model());
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  auto provider = model->create_provider(2);
  ASSERT_TRUE(provider.has_value()) << provider.error().to_string();
  const auto pieces = provider->transcribe(german(), "de");
  ASSERT_TRUE(pieces.has_value()) << pieces.error().to_string();
  ASSERT_FALSE(pieces->empty());
  EXPECT_FALSE(mc::joined_text(*pieces).empty());
  const std::uint64_t audio_ms = german().size() / 16;
  std::uint64_t previous = 0;
  // Words, in the order of the audio: each begins with a space, all within the audio.
  for (const auto& word : *pieces) {
    EXPECT_LE(word.start_ms, word.end_ms);
    EXPECT_LE(word.end_ms, audio_ms);
    EXPECT_GE(word.start_ms, previous);
    EXPECT_TRUE(word.text.starts_with(" ")) << word.text;
    previous = word.start_ms;
  }
  // Each call stands alone: the same audio again gives the same pieces.
  EXPECT_EQ(provider->transcribe(german(), "de"), pieces);
  // Nothing to transcribe is an error, as for Whisper.
  const auto empty = provider->transcribe({}, "de");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "whisper error: inference failed: Input sample buffer was empty.");
}

// Both channels transcribe at once on one set of weights, each with its own state.
TEST(ParakeetProvider, TwoChannelsAtOnceOverOneModel) {
  auto model = mc::ParakeetModel::load(fixtures::tiny_parakeet_model());
  ASSERT_TRUE(model.has_value());
  auto me = model->create_provider(1);
  auto others = model->create_provider(1);
  ASSERT_TRUE(me.has_value() && others.has_value());
  const auto jfk = fixtures::read_wav(fixtures::shared_dir() / "audio" / "jfk.wav").samples;
  const auto alone_me = me->transcribe(german(), std::nullopt);
  const auto alone_others = others->transcribe(jfk, std::nullopt);
  mc::Result<mc::Transcription> a, b;
  std::thread ta([&] { a = me->transcribe(german(), std::nullopt); });
  std::thread tb([&] { b = others->transcribe(jfk, std::nullopt); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a, alone_me);
  EXPECT_EQ(b, alone_others);
  // The providers keep the weights alive after the model handle is gone.
  { const auto gone = std::move(*model); }
  EXPECT_TRUE(me->transcribe(german(), std::nullopt).has_value());
}

TEST(Transcriber, ModelFileKinds) {
  const auto parakeet_size = fs::file_size(fixtures::tiny_parakeet_model());
  struct Case {
    const char* name;
    fs::path path;
    std::optional<mc::Transcriber> kind;
  };
  const Case cases[] = {
      {"whisper", fixtures::tiny_whisper_model(), mc::Transcriber::Whisper},
      {"parakeet", fixtures::tiny_parakeet_model(), mc::Transcriber::Parakeet},
      {"parakeet cut in its weights", truncated(fixtures::tiny_parakeet_model(), parakeet_size - 1000, "cut.bin"), {}},
      {"parakeet header only", truncated(fixtures::tiny_parakeet_model(), 64, "header.bin"), {}},
      {"voice detector", fixtures::silero_model(), {}},
      {"missing", "/nonexistent/model.bin", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::model_file_kind(c.path), c.kind) << c.name;
}

TEST(Transcriber, LoadingByChoiceAndByFile) {
  const auto damaged = truncated(fixtures::tiny_parakeet_model(), fs::file_size(fixtures::tiny_parakeet_model()) / 2,
                                 "half-parakeet.bin");
  struct Case {
    const char* name;
    fs::path path;
    mc::Transcriber chosen;
    std::string loaded_or_error;  // the model's name, or the error text
  };
  const std::string whisper_file = mc::quote_path(fixtures::tiny_whisper_model());
  const std::string parakeet_file = mc::quote_path(fixtures::tiny_parakeet_model());
  const Case cases[] = {
      {"automatic takes a Whisper file as Whisper", fixtures::tiny_whisper_model(), mc::Transcriber::Automatic, "whisper"},
      {"automatic takes a Parakeet file as Parakeet", fixtures::tiny_parakeet_model(), mc::Transcriber::Automatic, "parakeet"},
      {"Parakeet chosen, Parakeet file", fixtures::tiny_parakeet_model(), mc::Transcriber::Parakeet, "parakeet"},
      {"Whisper chosen, Parakeet file", fixtures::tiny_parakeet_model(), mc::Transcriber::Whisper,
       "whisper error: failed to load model: " + parakeet_file + " is a parakeet model, not a whisper model"},
      {"Parakeet chosen, Whisper file", fixtures::tiny_whisper_model(), mc::Transcriber::Parakeet,
       "whisper error: failed to load model: " + whisper_file + " is a whisper model, not a parakeet model"},
      {"Parakeet chosen, damaged file", damaged, mc::Transcriber::Parakeet,
       "whisper error: failed to load Parakeet model: Failed to create a new parakeet context."},
      {"automatic, damaged file", damaged, mc::Transcriber::Automatic,
       "whisper error: failed to load model: Failed to create a new whisper context."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = mc::load_transcription_model(c.path, c.chosen);
    EXPECT_EQ(model ? std::string((*model)->name()) : model.error().to_string(), c.loaded_or_error);
  }
}

// A header count the loaders divide by, size with or index with, broken one at a time: the load
// fails with the usual error, never with a signal.
TEST(Transcriber, BadHeaderCountsAreALoadError) {
  struct Kind {
    const char* name;
    fs::path model;
    int fields;  // 32-bit counts after the magic
    int weight_type;  // the field that names the weights' type
    std::function<std::optional<std::string>(const fs::path&)> load_error;
  };
  const Kind kinds[] = {
      {"whisper", fixtures::tiny_whisper_model(), 11, 10,
       [](const fs::path& p) -> std::optional<std::string> {
         auto m = mc::WhisperModel::load(p);
         return m ? std::nullopt : std::optional(m.error().to_string());
       }},
      {"parakeet", fixtures::tiny_parakeet_model(), 15, 6,
       [](const fs::path& p) -> std::optional<std::string> {
         auto m = mc::ParakeetModel::load(p);
         return m ? std::nullopt : std::optional(m.error().to_string());
       }},
  };
  for (const auto& kind : kinds) {
    std::ifstream in(kind.model, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int field = 0; field < kind.fields; ++field) {
      for (const std::int32_t value : {0, -1, -2000, 1 << 30}) {
        SCOPED_TRACE(std::string(kind.name) + " field " + std::to_string(field) + " = " + std::to_string(value));
        // 0 names 32-bit float weights, a type like any other: whisper.cpp refuses the file at its
        // first tensor of another type (and leaks what it loaded so far on that path).
        if (field == kind.weight_type && value == 0) continue;
        std::string broken = original;
        std::memcpy(broken.data() + 4 + 4 * field, &value, 4);
        if (broken == original) continue;
        const fs::path path = fs::current_path() / (std::string("bad-header-") + kind.name + ".bin");
        std::ofstream(path, std::ios::binary).write(broken.data(), static_cast<std::streamsize>(broken.size()));
        const auto error = kind.load_error(path);
        ASSERT_TRUE(error.has_value());
        EXPECT_THAT(*error, testing::HasSubstr("failed to load"));
        fs::remove(path);
      }
    }
  }
}

TEST(Transcriber, ChoiceAndNames) {
  // No GPU device here (the software Vulkan driver counts only when named): Parakeet.
  EXPECT_EQ(mc::choose_transcriber(mc::Transcriber::Automatic), mc::Transcriber::Parakeet);
  for (auto t : {mc::Transcriber::Whisper, mc::Transcriber::Parakeet}) EXPECT_EQ(mc::choose_transcriber(t), t);
  for (auto t : {mc::Transcriber::Automatic, mc::Transcriber::Whisper, mc::Transcriber::Parakeet})
    EXPECT_EQ(mc::parse_transcriber(mc::transcriber_name(t)), t);
  EXPECT_EQ(mc::transcriber_name(mc::Transcriber::Automatic), "auto");
  for (const char* wrong : {"", "Whisper", "gpu", "parakeet "}) EXPECT_EQ(mc::parse_transcriber(wrong), std::nullopt) << wrong;
}
