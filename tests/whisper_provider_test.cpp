/*
 * Checks the Whisper side from the pure helpers up to real inference. The first tests feed
 * hand-made segments and codes to the functions that join texts, time tokens and name failures,
 * without a model. The later ones load the tiny random-weight model, or broken copies of it, and
 * run providers made from it. Since its text means nothing, they compare runs or check properties
 * such as trimming and time bounds, never particular words.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "meeting_capture/whisper_provider.h"
#include "support/audio_fixtures.h"
#include "support/test_models.h"

namespace mc = meeting_capture;
using testing::HasSubstr;

namespace {

std::string whisper_text(const mc::CaptureError& e) { return e.to_string(); }

const std::filesystem::path& tiny_model() { return fixtures::tiny_whisper_model(); }

// The first `bytes` bytes of the tiny model, as a broken file.
std::filesystem::path truncated_model(std::size_t bytes, const std::string& name) {
  std::ifstream in(tiny_model(), std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  const auto path = std::filesystem::current_path() / name;
  // Writes only what was read, so a model shorter than `bytes` would be copied whole and would
  // load. The cut at 2'000'000 bytes therefore needs a model larger than that.
  std::ofstream(path, std::ios::binary).write(data.data(), in.gcount());
  return path;
}

// Offset of the first tensor in the tiny model: header, mel filters, then the vocabulary.
std::size_t vocabulary_end() {
  std::ifstream in(tiny_model(), std::ios::binary);
  std::int32_t n_mels = 0, n_fft = 0, n_vocab = 0;
  // Skips the 4-byte magic and eleven 32-bit header fields, 48 bytes in all, which is also where
  // the "header only" case cuts the file.
  in.seekg(4 + 11 * 4);
  in.read(reinterpret_cast<char*>(&n_mels), 4).read(reinterpret_cast<char*>(&n_fft), 4);
  // The filters are `n_mels` times `n_fft` floats of 4 bytes each, followed by the number of
  // vocabulary entries.
  in.seekg(n_mels * n_fft * 4, std::ios::cur).read(reinterpret_cast<char*>(&n_vocab), 4);
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t length = 0;
    // An entry is a 32-bit length and that many bytes, so the vocabulary's size is known only
    // after walking through all of it.
    in.read(reinterpret_cast<char*>(&length), 4).seekg(length, std::ios::cur);
  }
  return static_cast<std::size_t>(in.tellg());
}

// ASCII white space, or a character beyond ASCII (Unicode has white space there too).
bool starts_with_space(const std::string& text) {
  // The second test is deliberately loose: a word that starts with "ü" passes too. The cast is
  // needed because a plain char may be signed, and bytes from 0x80 up would then be negative.
  return !text.empty() && (std::string_view(" \t\n\r").find(text.front()) != std::string_view::npos ||
                           static_cast<unsigned char>(text.front()) >= 0x80);
}

// A missing file and one cut at any of the three points give the same text, so the message does
// not tell these causes apart.
const std::string kLoadFailed = "whisper error: failed to load model: Failed to create a new whisper context.";

}  // namespace

// Each case's segments hold one token each.
TEST(JoinSegmentTexts, Table) {
  struct OneToken {
    std::optional<std::string_view> text;
    float no_speech_prob;
  };
  struct Case {
    const char* name;
    std::vector<OneToken> segments;
    std::string expected;
  };
  // Segments with a no-speech probability of 0.6 or more are dropped, the rest are joined with one
  // space, and only the ends of the result are trimmed. So " Guten" and " Morgen" give two spaces
  // between the words, and a missing text between "a" and "b" still leaves both separators. Each
  // segment is decoded by itself: the two bytes of "ü", split over a boundary, become two
  // replacement characters and are not put together again.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"single segment loses its leading space", {{" Hallo", 0.1f}}, "Hallo"},
      {"two spaced segments keep both spaces", {{" Guten", 0.1f}, {" Morgen", 0.2f}}, "Guten  Morgen"},
      {"no-speech at the threshold is skipped", {{" a", 0.6f}, {" b", 0.59f}}, "b"},
      {"every segment skipped gives empty text", {{" a", 0.6f}, {" b", 0.9f}}, ""},
      {"missing text counts as empty", {{std::nullopt, 0.1f}, {"x", 0.1f}}, "x"},
      {"missing text in the middle", {{"a", 0.1f}, {std::nullopt, 0.1f}, {"b", 0.1f}}, "a  b"},
      {"invalid UTF-8 becomes U+FFFD", {{" gr\xc3", 0.1f}, {"\xbc\xc3\x9f", 0.1f}}, "gr\xef\xbf\xbd \xef\xbf\xbd\xc3\x9f"},
      {"Unicode white space trimmed, inner kept", {{"\xe2\x80\x83Hallo\n", 0.0f}, {"Welt\xc2\xa0", 0.0f}}, "Hallo\n Welt"},
      {"whitespace-only segments", {{"  ", 0.0f}, {"\t", 0.0f}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<mc::WhisperSegmentText> segments;
    // The token times play no part in the joined text, so one valid span within the 100 ms of
    // audio serves every case.
    for (const auto& one : c.segments) segments.push_back({one.no_speech_prob, {{one.text, 0, 10}}});
    EXPECT_EQ(mc::joined_text(mc::whisper_pieces(segments, 100)), c.expected) << c.name;
  }
}

TEST(WhisperPieces, TokensTimedInMillisecondsWithinTheAudio) {
  // Token times count in units of 10 ms. The 0.9 segment is dropped, and the first token of the
  // next kept segment gets the joining space, hence the two spaces before "Welt". An end before
  // its start is raised to the start (400 to 390 gives 4000 to 4000), and an end past the audio is
  // cut to its length (9000 to 6000).
  const std::vector<mc::WhisperSegmentText> segments = {
      {0.1f, {{" Hal", 0, 100}, {"lo", 100, 150}}},
      {0.9f, {{" leer", 150, 200}}},
      {0.2f, {{" Welt", 210, 320}, {" kaputt", 400, 390}, {" spät", 500, 900}}},
  };
  const mc::Transcription expected = {
      {" Hal", 0, 1000}, {"lo", 1000, 1500}, {"  Welt", 2100, 3200}, {" kaputt", 4000, 4000}, {" spät", 5000, 6000}};
  EXPECT_EQ(mc::whisper_pieces(segments, 6000), expected);
}

TEST(WhisperFailureReason, Table) {
  // Only -1, 7 and 8 have texts of their own here. The codes -2 and 6 lie right beside them and
  // show that neighbours fall through to the generic text, which includes the number.
  const std::pair<int, std::string> cases[] = {
      {-1, "Failed to calculate the spectrogram for some reason."},
      {7, "Failed to run the encoder."},
      {8, "Failed to run the decoder."},
      {-2, "Generic whisper error. Varies depending on the function. Error code: -2"},
      {6, "Generic whisper error. Varies depending on the function. Error code: 6"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(mc::whisper_full_failure_reason(code), text);
}

TEST(WhisperModel, LoadFailures) {
  const std::string valid = tiny_model().string();
  std::filesystem::path invalid_utf8 = std::filesystem::current_path() / "model-\xff.bin";
  // The copy has to exist and be complete, or a plain load failure could hide the check of the
  // path.
  std::filesystem::copy_file(tiny_model(), invalid_utf8, std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string text;
  };
  // The cuts move forward through the file: after the header, after the vocabulary, then inside
  // the weights. The NUL path is built with its explicit length of 13, as a C string would end at
  // the NUL; the seven characters of "/tmp/ab" before it give the index 7 in the message.
  const std::vector<Case> cases = {
      {"missing file", "/nonexistent/model.bin", kLoadFailed},
      {"header only", truncated_model(48, "header-only.bin"), kLoadFailed},
      {"ends after the vocabulary", truncated_model(vocabulary_end(), "no-tensors.bin"), kLoadFailed},
      {"truncated in the weights", truncated_model(2'000'000, "truncated.bin"), kLoadFailed},
      // A loadable file: the path is refused before whisper.cpp sees it.
      {"invalid UTF-8 path", invalid_utf8, "whisper error: model path is not valid UTF-8"},
      {"NUL byte in the path", std::filesystem::path(std::string("/tmp/ab\0c.bin", 13)),
       "whisper error: failed to load model: A null byte was detected in a user-provided string. Index: 7"},
  };
  for (const auto& c : cases) {
    const auto model = mc::WhisperModel::load(c.path);
    ASSERT_FALSE(model.has_value()) << c.name;
    EXPECT_EQ(model.error().kind, mc::CaptureErrorKind::Whisper) << c.name;
    EXPECT_EQ(whisper_text(model.error()), c.text) << c.name;
  }
}

// Both providers come from one model and run at the same time, so they may share its weights but
// no working state. One is given a language and the other none, which covers both forms of the
// call.
TEST(WhisperProvider, TwoProvidersTranscribeConcurrently) {
  auto model = mc::WhisperModel::load(tiny_model());
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  auto me = model->create_provider(2);
  auto others = model->create_provider(2);
  ASSERT_TRUE(me.has_value());
  ASSERT_TRUE(others.has_value());

  const auto speech = fixtures::german_speech("Wir treffen uns morgen um zehn Uhr im großen Saal.");
  // 56000 samples are 3.5 s at 16 kHz. Shorter speech is followed by silence and longer speech is
  // cut, so the length does not depend on the synthesized voice.
  std::vector<float> segment(56000, 0.0f);
  std::copy_n(speech.begin(), std::min(speech.size(), segment.size()), segment.begin());

  mc::Result<mc::Transcription> a, b;
  std::thread ta([&] { a = me->transcribe(segment, "de"); });
  std::thread tb([&] { b = others->transcribe(segment, std::nullopt); });
  // Each thread writes its own result, and neither may be read before its thread has been joined.
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  // Random weights give random text, but always trimmed, valid UTF-8.
  for (const auto* pieces : {&*a, &*b}) {
    const std::string text = mc::joined_text(*pieces);
    // Joining trims and repairs the text, so running it over its own output must change nothing. A
    // leftover space at an end or an invalid byte would make the two differ.
    EXPECT_EQ(mc::joined_text(std::vector<mc::TimedText>{{text, 0, 0}}), text);
    // Words from the token times: each after the first begins with white space, all within the audio.
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      const auto& word = (*pieces)[i];
      EXPECT_LE(word.start_ms, word.end_ms);
      // 16 samples make a millisecond, so no word may end after 3500 ms.
      EXPECT_LE(word.end_ms, segment.size() / 16);
      // The first word is exempt because nothing comes before it that it would have to be
      // separated from.
      if (i > 0) EXPECT_TRUE(starts_with_space(word.text)) << word.text;
    }
  }
}

// Flash attention computes the same attention in another order: greedy decoding must pick the
// same tokens from the same audio.
TEST(WhisperProvider, FlashAttentionGivesTheSameText) {
  // The two models differ in this option alone; file, thread count, audio and language are the
  // same, so a difference in the result comes from the attention.
  auto fused = mc::WhisperModel::load(tiny_model(), {.flash_attention = true});
  auto plain = mc::WhisperModel::load(tiny_model(), {.flash_attention = false});
  ASSERT_TRUE(fused.has_value() && plain.has_value());
  auto with = fused->create_provider(2);
  auto without = plain->create_provider(2);
  ASSERT_TRUE(with.has_value() && without.has_value());
  // Two voices, a recording and three seconds of noise take the decoder along different paths, so
  // agreement does not rest on a single input.
  const std::vector<float> inputs[] = {
      fixtures::german_speech("Wir treffen uns morgen um zehn Uhr im großen Saal."),
      fixtures::german_speech("Ja, das passt mir gut.", "de+f3"),
      fixtures::read_wav(fixtures::shared_dir() / "audio" / "jfk.wav").samples,
      fixtures::white_noise(3 * 16000, -30.0),
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const auto a = with->transcribe(inputs[i], "de");
    const auto b = without->transcribe(inputs[i], "de");
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Two empty results would be equal as well and prove nothing.
    EXPECT_FALSE(a->empty()) << "nothing to compare";
    EXPECT_EQ(*a, *b);
  }
}

TEST(WhisperProvider, EmptyInputFailsWithoutInference) {
  auto model = mc::WhisperModel::load(tiny_model());
  ASSERT_TRUE(model.has_value());
  auto provider = model->create_provider(1);
  ASSERT_TRUE(provider.has_value());
  // The empty span has to be turned down with an error, not answered with an empty transcription,
  // which would look like silence.
  const auto result = provider->transcribe({}, "de");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "whisper error: inference failed: Input sample buffer was empty.");
}

// Run under AddressSanitizer: every drop order must leave the context alive as long as a state
// made from it is.
TEST(WhisperProvider, ContextOutlivesEveryStateInAnyDropOrder) {
  const std::vector<float> audio(16000, 0.0f);
  // Order 0 drops the model first, order 1 the first provider, and order 2 nothing before the
  // first inference. The optionals let each object be destroyed at a chosen point instead of at
  // the end of the scope.
  for (int order = 0; order < 3; ++order) {
    std::optional<mc::WhisperModel> model(*mc::WhisperModel::load(tiny_model()));
    std::optional<mc::WhisperProvider> first(*model->create_provider(1));
    std::optional<mc::WhisperProvider> second(*model->create_provider(1));
    if (order == 0) model.reset();
    if (order == 1) first.reset();
    // `second` runs here in all three orders; in order 0 the model it was made from is already
    // gone.
    EXPECT_TRUE((second ? second : first)->transcribe(audio, "de").has_value());
    model.reset();
    second.reset();
    // `first` is empty only in order 1, where `second` was the last holder. In the other two it is
    // now the last one and must still be able to run.
    if (first) {
      EXPECT_TRUE(first->transcribe(audio, "de").has_value());
    }
  }

  // Moving a provider over the last holder of another model releases that model's state first.
  auto a = mc::WhisperModel::load(tiny_model());
  auto b = mc::WhisperModel::load(tiny_model());
  auto pa = a->create_provider(1);
  auto pb = b->create_provider(1);
  // Assigning an error destroys the model held in `a`, and the next line does the same for `b`, so
  // each context is now kept alive by its provider alone.
  a = std::unexpected(mc::CaptureError::not_running());
  b = std::unexpected(mc::CaptureError::not_running());
  *pa = std::move(*pb);
  // `pa` now runs on the state and context taken over from `pb`, whose model object no longer
  // exists.
  EXPECT_TRUE(pa->transcribe(audio, "de").has_value());
}
