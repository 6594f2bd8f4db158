// Where Whisper runs: on a Vulkan device where the machine has a driver (Mesa's software driver,
// named by GGML_VK_VISIBLE_DEVICES as CTest sets it, stands in for a GPU), on the CPU where it
// has none. The voice detector runs on the CPU either way.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <ggml-backend.h>
#include <nlohmann/json.hpp>
#include <whisper.h>

#include "meeting_capture/whisper_provider.h"
#include "support/audio_fixtures.h"
#include "support/process.h"
#include "support/test_models.h"

namespace mc = meeting_capture;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

struct CaptureRun {
  std::string log;                       // stderr
  std::vector<nlohmann::json> segments;  // transcript events without their text
  std::vector<std::string> texts;        // in the same order
};

// brevora-capture over the two files under `env ARGUMENTS`, in real time; events from stdout, log
// from stderr. Played as fast as possible, how many segments wait for Whisper and so go into one
// call depends on the machine's load, and with it the random-weight model's texts: in real time
// each segment is its own call, on every device.
CaptureRun capture(const std::string& env_arguments, const std::filesystem::path& me,
                   const std::filesystem::path& others) {
  const auto log_path =
      std::filesystem::temp_directory_path() / ("brevora-compute-device-" + std::to_string(::getpid()) + ".log");
  // Fast and each segment alone: the cuts and the CPU's texts then do not depend on the load (two
  // segments waiting together would go into one call, and its words may all fall in one of them).
  const std::string command = "env " + env_arguments + " " + BREVORA_CAPTURE_TOOL + " --fast --no-join --no-echo-cancel --model " +
                              fixtures::tiny_whisper_model().string() + " --vad-model " +
                              fixtures::silero_model().string() + " --me " + me.string() + " --others " +
                              others.string() + " 2>" + log_path.string();
  int exit_code = -1;
  const std::string events = fixtures::run_command_output(command, exit_code);
  CaptureRun run;
  std::ifstream log(log_path);
  run.log.assign(std::istreambuf_iterator<char>(log), {});
  EXPECT_EQ(exit_code, 0) << run.log;
  std::vector<nlohmann::json> transcripts;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.contains("text")) transcripts.push_back(std::move(event));
  }
  // The two channels are transcribed side by side: their events interleave as they finish.
  std::sort(transcripts.begin(), transcripts.end(), [](const auto& a, const auto& b) {
    return std::tie(a["channel"], a["startMs"]) < std::tie(b["channel"], b["startMs"]);
  });
  for (auto& t : transcripts) {
    run.texts.push_back(t["text"]);
    t.erase("text");
    run.segments.push_back(t);
  }
  std::filesystem::remove(log_path);
  return run;
}

// The logits of the first decoding step after the usual prompt, on the GPU or the CPU.
std::vector<float> first_step_logits(bool use_gpu, const std::vector<float>& audio) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = true;
  whisper_context* context = whisper_init_from_file_with_params(fixtures::tiny_whisper_model().c_str(), params);
  if (context == nullptr) return {};
  std::vector<float> logits;
  const whisper_token prompt[] = {whisper_token_sot(context), whisper_token_lang(context, whisper_lang_id("de")),
                                  whisper_token_transcribe(context), whisper_token_not(context)};
  if (whisper_pcm_to_mel(context, audio.data(), static_cast<int>(audio.size()), 2) == 0 &&
      whisper_encode(context, 0, 2) == 0 && whisper_decode(context, prompt, std::size(prompt), 0, 2) == 0) {
    const int vocabulary = whisper_n_vocab(context);
    const float* last = whisper_get_logits(context) + (std::size(prompt) - 1) * vocabulary;
    logits.assign(last, last + vocabulary);
  }
  whisper_free(context);
  return logits;
}

}  // namespace

TEST(ComputeDevice, VulkanWhereADriverIsTheCpuWhereNoneIs) {
  const auto me = std::filesystem::temp_directory_path() / "brevora-compute-device-me.wav";
  ASSERT_TRUE(fixtures::write_german_speech_wav("Wir treffen uns morgen um zehn Uhr im großen Saal.", me));
  const auto others = fixtures::shared_dir() / "audio" / "jfk.wav";

  const CaptureRun vulkan = capture("GGML_VK_VISIBLE_DEVICES=0", me, others);
  EXPECT_THAT(vulkan.log, HasSubstr("loaded Vulkan backend from "));
  EXPECT_THAT(vulkan.log, HasSubstr("[whisper] transcribing on Vulkan0 ("));

  // No driver: the module finds no device and the CPU transcribes, without a word of failure.
  const CaptureRun no_driver = capture("GGML_VK_VISIBLE_DEVICES=0 VK_ICD_FILENAMES=/nonexistent/icd.json", me, others);
  EXPECT_THAT(no_driver.log, HasSubstr("[whisper] transcribing on CPU ("));
  EXPECT_THAT(no_driver.log, Not(HasSubstr("Vulkan0")));
  EXPECT_THAT(no_driver.log, Not(HasSubstr("No devices found")));  // nothing for the user to act on

  // A CPU-type Vulkan device is for tests only: unnamed, it is skipped and the CPU transcribes.
  const CaptureRun by_default = capture("-u GGML_VK_VISIBLE_DEVICES", me, others);
  EXPECT_THAT(by_default.log, HasSubstr("[whisper] transcribing on CPU ("));

  // The same cuts everywhere; the CPU's texts do not depend on whether a Vulkan module is
  // present. The random-weight model's text on the GPU may differ (see the logits test), and where
  // it comes out empty the segment has no event: the GPU's segments are among the CPU's.
  ASSERT_FALSE(no_driver.segments.empty()) << "nothing to compare";
  EXPECT_FALSE(vulkan.segments.empty());
  for (const auto& segment : vulkan.segments) EXPECT_THAT(no_driver.segments, Contains(segment));
  EXPECT_EQ(by_default.segments, no_driver.segments);
  EXPECT_EQ(by_default.texts, no_driver.texts);
  for (const auto& text : vulkan.texts) EXPECT_FALSE(text.empty());
  std::filesystem::remove(me);
}

// The GPU computes what the CPU computes, up to rounding: both round (the CPU quantises the
// activations to 8 bits for its q5_0 products, the GPU works partly in half precision). Random
// weights spread the first step's logits over about one unit with the best two often a
// thousandth apart, so their greedy texts may differ where a real model's would not.
TEST(ComputeDevice, VulkanLogitsAgreeWithTheCpus) {
  ASSERT_TRUE(mc::WhisperModel::load(fixtures::tiny_whisper_model()).has_value());  // loads the modules
  const ggml_backend_reg_t vulkan = ggml_backend_reg_by_name("Vulkan");
  ASSERT_NE(vulkan, nullptr) << "the Vulkan module did not load";
  ASSERT_GT(ggml_backend_reg_dev_count(vulkan), 0u) << "no Vulkan device: both runs would be on the CPU";
  // A GPU device transcribes: the automatic choice is Whisper.
  EXPECT_EQ(mc::choose_transcriber(mc::Transcriber::Automatic), mc::Transcriber::Whisper);
  const std::vector<float> inputs[] = {
      fixtures::german_speech("Wir treffen uns morgen um zehn Uhr im großen Saal."),
      fixtures::read_wav(fixtures::shared_dir() / "audio" / "jfk.wav").samples,
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const auto gpu = first_step_logits(true, inputs[i]);
    const auto cpu = first_step_logits(false, inputs[i]);
    ASSERT_EQ(gpu.size(), cpu.size());
    ASSERT_FALSE(cpu.empty());
    float largest_difference = 0.0f;
    for (std::size_t k = 0; k < cpu.size(); ++k)
      largest_difference = std::max(largest_difference, std::abs(gpu[k] - cpu[k]));
    const auto [low, high] = std::minmax_element(cpu.begin(), cpu.end());
    const float range = *high - *low;
    // Seen: 0.7 % of the range. A wrong shader or a lost operation is off by the whole range.
    EXPECT_LT(largest_difference, 0.03f * range) << "range " << range;
  }
}
