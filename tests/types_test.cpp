/*
 * Pins the exact text that errors, channels, statuses and transcript segments turn into. The JSON
 * is compared as dumped strings rather than as parsed values, so key order, number form and
 * escaping count as well. A changed enum order, prefix or key fails here even if the code still
 * agrees with itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_capture/types.h"

namespace mc = meeting_capture;

TEST(CaptureErrorText, EveryVariantRendersItsFixedForm) {
  struct Case {
    mc::CaptureError error;
    std::string text;
  };
  // Each kind puts its own prefix before the message and leaves the message as it is. The checksum
  // error takes the expected sum first and the actual one second, so swapped arguments would show
  // in the text.
  const Case cases[] = {
      {mc::CaptureError::no_default_input_device(), "no default input device found"},
      {mc::CaptureError::audio_device("stream lost"), "audio device error: stream lost"},
      {mc::CaptureError::core_audio("tap failed"), "core audio error: tap failed"},
      {mc::CaptureError::model_download("GET x failed: 404"), "model download failed: GET x failed: 404"},
      {mc::CaptureError::checksum_mismatch("aa11", "bb22"), "model checksum mismatch: expected aa11, got bb22"},
      // A message that itself starts with a known prefix keeps both.
      {mc::CaptureError::whisper("inference failed: Failed to run the encoder."),
       "whisper error: inference failed: Failed to run the encoder."},
      {mc::CaptureError::whisper("whisper error: x"), "whisper error: whisper error: x"},
      {mc::CaptureError::not_running(), "capture not running"},
      {mc::CaptureError::speaker_model("node x (Foo): op Foo is not supported"),
       "speaker model error: node x (Foo): op Foo is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ChannelAndStatusNames, MatchTheirNumbersAndForms) {
  // The numeric values are fixed along with the names, so reordering the enumerators breaks the
  // test. The log name is capitalized while the JSON name is lower case, and the two must not be
  // used for each other.
  EXPECT_EQ(static_cast<int>(mc::Channel::Me), 0);
  EXPECT_EQ(static_cast<int>(mc::Channel::Others), 1);
  EXPECT_EQ(mc::log_name(mc::Channel::Me), "Me");
  EXPECT_EQ(mc::log_name(mc::Channel::Others), "Others");
  EXPECT_EQ(mc::to_json(mc::Channel::Me).dump(), "\"me\"");
  EXPECT_EQ(mc::to_json(mc::Channel::Others).dump(), "\"others\"");

  const std::pair<mc::CaptureStatus, std::string> statuses[] = {
      {mc::CaptureStatus::Idle, "\"idle\""},           {mc::CaptureStatus::Starting, "\"starting\""},
      {mc::CaptureStatus::Recording, "\"recording\""}, {mc::CaptureStatus::Finalizing, "\"finalizing\""},
      {mc::CaptureStatus::Error, "\"error\""},
  };
  // The index is also the expected number, so the table must stay in the order of the enum, from
  // Idle at 0 to Error at 4.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<int>(statuses[i].first), i);
    EXPECT_EQ(mc::to_json(statuses[i].first).dump(), statuses[i].second);
  }
}

TEST(TranscriptSegmentJson, KeyOrderNumbersAndEscaping) {
  struct Case {
    mc::Channel channel;
    std::uint64_t start_ms, end_ms;
    const char* text;
    const char* json;
    // Without a speaker the key is left out altogether, not written as null, as the cases that
    // keep this default show.
    std::optional<std::string> speaker = std::nullopt;
  };
  const Case cases[] = {
      {mc::Channel::Me, 10, 3210, "Hallo", R"({"channel":"me","startMs":10,"endMs":3210,"text":"Hallo"})"},
      // Times above 2^32 stay unquoted numbers.
      {mc::Channel::Others, 5000000000ULL, 18446744073709551615ULL, "",
       R"({"channel":"others","startMs":5000000000,"endMs":18446744073709551615,"text":""})"},
      {mc::Channel::Me, 0, 1, "say \"hi\"\\ now\nnext\ttab\x01",
       R"({"channel":"me","startMs":0,"endMs":1,"text":"say \"hi\"\\ now\nnext\ttab\u0001"})"},
      // Umlauts are written raw as UTF-8.
      {mc::Channel::Me, 1, 2, "Grüße aus Köln", R"({"channel":"me","startMs":1,"endMs":2,"text":"Grüße aus Köln"})"},
      // A labelled segment names its speaker last.
      {mc::Channel::Others, 7, 9, "Ja.", R"({"channel":"others","startMs":7,"endMs":9,"text":"Ja.","speaker":"others-3"})",
       "others-3"},
  };
  for (const auto& c : cases) {
    const mc::TranscriptSegment segment{c.channel, c.start_ms, c.end_ms, c.text, c.speaker};
    const std::string dumped = mc::to_json(segment).dump();
    EXPECT_EQ(dumped, c.json);
    // Reading the text back shows that the escapes decode to the original, so the expected strings
    // above are valid JSON and not just what the writer happens to produce.
    EXPECT_EQ(nlohmann::json::parse(dumped)["text"], segment.text);
  }
}
