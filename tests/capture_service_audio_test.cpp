// The capture service end to end: models downloaded from a loopback server, the private audio
// server (see support/pulse_server.sh), the real voice detector and a random-weight Whisper model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/evp.h>

#include "capture/capture_control.h"
#include "capture/capture_events.h"
#include "meeting_capture/model.h"
#include "support/audio_fixtures.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "support/test_models.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Hashes the file in one go from memory. The hex text is built from the length OpenSSL reports, 32
// bytes for SHA-256.
std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return mc::to_hex(std::span<const std::uint8_t>(digest, length));
}

// Waits until the model's download has ended (the capture fetches it while it records).
bool wait_until_done(fixtures::RecordingApp& app, const std::string& model = "parakeet-tdt-0.6b-v3-q8_0") {
  // Each round waits for one more event than it has looked at, then checks just that one. Events
  // sent before the call are gone through too, and several arriving together are not skipped.
  // Another model's "done" does not end the wait.
  for (std::size_t seen = 0;; ++seen) {
    if (!app.wait_for(app::kProgressEvent, seen + 1)) return false;
    const auto progress = app.events(app::kProgressEvent);
    if (progress[seen].payload["model"] == model && progress[seen].payload["done"] == true) return true;
  }
}

}  // namespace

TEST(CaptureServiceEndToEnd, DownloadRecordStopAndStartAgain) {
  const fs::path root = fs::temp_directory_path() / ("brevora-e2e-models-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // Overwriting keeps a folder left behind under the same process number from failing the copy.
  fs::copy_file(fixtures::tiny_whisper_model(), root / "whisper.bin", fs::copy_options::overwrite_existing);
  fs::copy_file(fixtures::tiny_parakeet_model(), root / "parakeet.bin", fs::copy_options::overwrite_existing);
  fs::copy_file(fixtures::silero_model(), root / "vad.bin", fs::copy_options::overwrite_existing);
  fixtures::ChildProcess server({"python3", BREVORA_TESTS_DIR "/support/download_server.py", "--root", root.string()});
  // The server's first output line is its port, so no address can be built before it is read. The
  // host is kept apart from the base because the slow route lies beside "files/".
  const std::string host = "http://127.0.0.1:" + server.read_line() + "/";
  const std::string base = host + "files/";
  ::setenv("BREVORA_WHISPER_MODEL_URL", (base + "whisper.bin").c_str(), 1);
  ::setenv("BREVORA_WHISPER_MODEL_SHA256", sha256_of(root / "whisper.bin").c_str(), 1);
  ::setenv("BREVORA_PARAKEET_MODEL_URL", (base + "parakeet.bin").c_str(), 1);
  ::setenv("BREVORA_PARAKEET_MODEL_SHA256", sha256_of(root / "parakeet.bin").c_str(), 1);
  ::setenv("BREVORA_VAD_MODEL_URL", (base + "vad.bin").c_str(), 1);
  ::setenv("BREVORA_VAD_MODEL_SHA256", sha256_of(root / "vad.bin").c_str(), 1);

  auto app = std::make_shared<fixtures::RecordingApp>(fs::path(BREVORA_TEST_WORK_DIR) / "end-to-end");
  app->real_pipeline = true;
  // Without the stored consent the start would be refused. No models are installed either, so they
  // have to come from the server.
  app->store_permissions(R"({"systemAudioGranted":true})");

  // First start: no GPU transcribes here, so the automatic choice is Parakeet. Its model and the
  // detector's are downloaded (only the transcriber's model reports progress); Whisper's is not.
  // The capture records at once: every sentence said while Parakeet's model is still on its way
  // (over 20 s, as a first download of the real one goes) has its segment too.
  ::unsetenv("BREVORA_TRANSCRIBER");
  ::setenv("BREVORA_PARAKEET_MODEL_URL", (host + "slowfiles/20/parakeet.bin").c_str(), 1);
  const char* during_download[] = {"Wir fangen schon an, bevor das Modell da ist.", "Der zweite Punkt ist der Bericht.",
                                   "Zum Schluss sprechen wir über die Termine."};
  struct Spoken {
    std::uint64_t from_ms, to_ms;  // on the capture's time line, about
  };
  std::vector<Spoken> spoken;
  // Taken before the request, so the times below run slightly ahead of the capture's own clock.
  // They are compared by overlap, never for equality.
  const auto asked = std::chrono::steady_clock::now();
  const auto started = app::start_capture(*app, *app->manager, "meeting-1");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
  std::printf("recording %.0f ms after the request, the model still on its way\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  const auto capture_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
  };
  for (const char* sentence : during_download) {
    const fs::path wav = root / "during.wav";
    ASSERT_TRUE(fixtures::write_german_speech_wav(sentence, wav));
    // The pause keeps each sentence's span clear of the one before it.
    std::this_thread::sleep_for(2s);
    const auto from = capture_ms();
    // paplay returns when the sentence has been played, so the time taken next is its end.
    ASSERT_EQ(fixtures::run_command("paplay -d meeting_out " + wav.string()), 0);
    spoken.push_back({from, capture_ms()});
  }
  // Checked before waiting for the download: if the model were already in place, the sentences
  // would prove nothing about speech during a download.
  EXPECT_FALSE(fs::exists(app->data_dir / "models/ggml-parakeet-tdt-0.6b-v3-q8_0.bin")) << "all said during the download";
  ASSERT_TRUE(wait_until_done(*app));
  const auto progress = app->events(app::kProgressEvent);
  ASSERT_GE(progress.size(), 4u);
  const auto size = fs::file_size(root / "parakeet.bin");
  EXPECT_EQ(progress.front().payload.dump(),
            R"({"model":"parakeet-tdt-0.6b-v3-q8_0","downloadedBytes":0,"totalBytes":)" + std::to_string(size) + R"(,"done":false})");
  // Counted from the end: the full byte count, then the verifying event, which reports zero bytes
  // again, then "done".
  EXPECT_EQ(progress[progress.size() - 3].payload["downloadedBytes"], size);
  EXPECT_EQ(progress.back().payload.dump(), R"({"model":"parakeet-tdt-0.6b-v3-q8_0","downloadedBytes":0,"totalBytes":null,"done":true})");
  EXPECT_TRUE(fs::exists(app->data_dir / "models/ggml-silero-v6.2.0.bin"));
  EXPECT_TRUE(fs::exists(app->data_dir / "models/ggml-parakeet-tdt-0.6b-v3-q8_0.bin"));
  EXPECT_FALSE(fs::exists(app->data_dir / "models/ggml-large-v3-turbo-q5_0.bin"));

  const fs::path wav = root / "speech.wav";
  ASSERT_TRUE(fixtures::write_german_speech_wav("Guten Tag, wir beginnen jetzt mit der Sitzung.", wav));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(fixtures::run_command("paplay -d meeting_out " + wav.string()), 0);
  // Lets the capture run on past the end of the sentence before it is stopped.
  std::this_thread::sleep_for(800ms);
  EXPECT_GT(app->events(app::kLevelEvent).size(), 10u);

  const auto stopped = app::stop_capture(*app, *app->manager);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  // One capture sends five statuses: starting, recording, finalizing twice (the stop, then the
  // first channel to end) and idle.
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  const auto state = app::get_capture_state(*app->manager);
  EXPECT_EQ(state->status, mc::CaptureStatus::Idle);
  EXPECT_EQ(state->channel_id, "meeting-1");
  EXPECT_EQ(state->segments.size(), app->events(app::kSegmentEvent).size());
  const auto segments = app->events(app::kSegmentEvent);
  // Everything was played to the meeting's output, so nothing may turn up on the microphone's
  // channel.
  for (const auto& e : segments) EXPECT_EQ(e.payload["channel"], "others");
  for (const auto& said : spoken)
    EXPECT_TRUE(std::ranges::any_of(segments, [&](const auto& e) {
      // Two spans overlap when each starts before the other ends. A sentence from 3000 to 6000 ms
      // is matched by a segment from 3100 to 5800, but not by one that ends at 2900.
      return e.payload["startMs"].template get<std::uint64_t>() < said.to_ms &&
             e.payload["endMs"].template get<std::uint64_t>() > said.from_ms;
    })) << "the sentence said at " << said.from_ms << " ms, during the download, has no segment";
  // The last segment must reach beyond the last sentence of the download, so the one spoken after
  // the model arrived was transcribed as well.
  EXPECT_GT(segments.back().payload["endMs"].get<std::uint64_t>(), spoken.back().to_ms) << "and the one after it";
  EXPECT_TRUE(fs::is_empty(app->data_dir / "audio")) << "a complete transcript's audio is not kept";

  // Second start: the model is present, one progress event.
  const auto before = app->events(app::kProgressEvent).size();
  ASSERT_TRUE(app::start_capture(*app, *app->manager, std::nullopt).has_value());
  ASSERT_TRUE(app->wait_for(app::kProgressEvent, before + 1));
  const auto again = app->events(app::kProgressEvent);
  // Exactly one more event: a model already on the disk reports "done" without any byte counts.
  ASSERT_EQ(again.size(), before + 1);
  EXPECT_EQ(again.back().payload.dump(), R"({"model":"parakeet-tdt-0.6b-v3-q8_0","downloadedBytes":0,"totalBytes":null,"done":true})");
  ASSERT_TRUE(app::stop_capture(*app, *app->manager).has_value());
  // The events of all captures are counted together, so the second one's idle is the tenth status
  // and the third one's the fifteenth.
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 10));

  // Third start with the override: Whisper's model is fetched now.
  ::setenv("BREVORA_TRANSCRIBER", "whisper", 1);
  // The override is set only around this call. The choice is made during the start, and Whisper's
  // model is still the one fetched after the variable is gone.
  const auto whisper = app::start_capture(*app, *app->manager, std::nullopt);
  ::unsetenv("BREVORA_TRANSCRIBER");
  ASSERT_TRUE(whisper.has_value()) << whisper.error();
  ASSERT_TRUE(wait_until_done(*app, "large-v3-turbo-q5_0"));
  EXPECT_EQ(app->events(app::kProgressEvent).back().payload.dump(),
            R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":null,"done":true})");
  // Compares the installed file with the one served, so the download arrived complete and
  // unchanged.
  EXPECT_EQ(sha256_of(app->data_dir / "models/ggml-large-v3-turbo-q5_0.bin"), sha256_of(root / "whisper.bin"));
  ASSERT_TRUE(app::stop_capture(*app, *app->manager).has_value());
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 15));

  // Variables belong to the whole process: left set, they would point later tests at a server that
  // ends with this one.
  for (const char* v : {"BREVORA_WHISPER_MODEL_URL", "BREVORA_WHISPER_MODEL_SHA256", "BREVORA_PARAKEET_MODEL_URL",
                        "BREVORA_PARAKEET_MODEL_SHA256", "BREVORA_VAD_MODEL_URL", "BREVORA_VAD_MODEL_SHA256"})
    ::unsetenv(v);
  fs::remove_all(root);
  fs::remove_all(app->data_dir);
}
