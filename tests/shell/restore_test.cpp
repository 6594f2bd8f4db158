// A meeting survives the application's death: killed (as by a crash or the out-of-memory killer),
// the application started again gives the page every segment it had received, in order, through
// the state it already asks for, and finishes what was not yet transcribed.
#include <algorithm>
#include <fstream>

#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "capture/capture_journal.h"
#include "shell_env.h"

namespace {

using nlohmann::json;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::WebServer;
namespace fs = std::filesystem;

// The state the page reads at the start of a new run of the application, once what that run
// finishes of a cut-off meeting is done (the journal has its end line) or, with nothing to
// finish, at once.
json state_after_restart(const QString& origin, const fs::path& journal) {
  Harness harness(origin);
  if (!harness.start()) return json();
  const auto ended = [&] {
    std::ifstream in(journal);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.find(R"("type":"end")") != std::string::npos;
  };
  const auto state = [&] { return invoke(harness.main()->page(), "get_capture_state")["ok"]; };
  if (!fs::exists(journal.parent_path() / "audio") || fs::is_empty(journal.parent_path() / "audio")) return state();
  shell_test::wait_until(ended, 600000);
  return state();
}

// Killed right after the last sentence of a meeting, before any of it was transcribed: the next
// run gives the page every segment it had, in order, and finishes the rest from the meeting's
// audio, so the last sentence is there too.
TEST(RestoreTest, AKilledApplicationGivesThePageItsMeetingBackAndFinishesIt) {
  WebServer server;
  const int turns = 3;
  json received;
  const auto journal = fs::path(std::getenv("XDG_DATA_HOME")) / shell::kIdentifier / app::kJournalFileName;
  const auto killed_journal = journal.parent_path().parent_path() / "journal-as-killed.jsonl";
  {
    fixtures::ChildProcess application({BREVORA_CRASH_CHILD, server.origin().toStdString(), std::to_string(turns)});
    for (;;) {
      const auto line = application.read_line();
      ASSERT_FALSE(line.empty()) << "the application ended before it had spoken";
      if (line == "spoken") break;
      received = json::parse(line);
    }
  }  // killed with SIGKILL
  fs::copy_file(journal, killed_journal, fs::copy_options::overwrite_existing);
  std::printf("the page had received %zu segments before the kill\n", received.size());
  ASSERT_FALSE(received.empty());

  const auto restored = state_after_restart(server.origin(), journal);
  EXPECT_EQ(restored["status"], "idle");
  EXPECT_EQ(restored["channelId"], "crash-1");
  EXPECT_EQ(restored["error"], nullptr);
  std::printf("restored and finished after the restart: %zu segments\n", restored["segments"].size());
  ASSERT_GT(restored["segments"].size(), received.size()) << "the last sentence was in no segment";
  // Every segment the page had, in its order; the kill may have come after one more was written.
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(restored["segments"][i], received[i]) << i;
  // The last sentence, on the channel of the last turn, ends after all that channel had.
  const std::string last_channel = turns % 2 ? "me" : "others";
  std::uint64_t received_end = 0, restored_end = 0;
  for (const auto& segment : received)
    if (segment["channel"] == last_channel) received_end = std::max(received_end, segment["endMs"].get<std::uint64_t>());
  std::uint64_t last_end = 0;
  for (const auto& segment : restored["segments"]) {
    last_end = std::max(last_end, segment["endMs"].get<std::uint64_t>());
    if (segment["channel"] == last_channel) restored_end = std::max(restored_end, segment["endMs"].get<std::uint64_t>());
  }
  EXPECT_GT(restored_end, received_end + 1000) << "the last sentence, spoken after every segment the page had";
  EXPECT_EQ(restored["elapsedMs"], last_end) << "the time up to the last segment";
  EXPECT_TRUE(fs::is_empty(journal.parent_path() / "audio")) << "the audio goes once the transcript is complete";
  EXPECT_EQ(state_after_restart(server.origin(), journal)["segments"], json::array()) << "finished: nothing to restore";

  // The journal as the kill left it, its audio gone: a crash in mid-write leaves a torn line, and
  // the rest is still restored.
  fs::copy_file(killed_journal, journal, fs::copy_options::overwrite_existing);
  std::ofstream(journal, std::ios::app) << R"({"type":"segment","segm)";
  const auto torn = state_after_restart(server.origin(), journal)["segments"];
  ASSERT_GE(torn.size(), received.size());
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(torn[i], received[i]) << i;

  // A journal that cannot be read is kept aside, and the application starts with an empty record.
  std::ofstream(journal, std::ios::app) << "\n{broken\n";
  EXPECT_EQ(state_after_restart(server.origin(), journal)["segments"], json::array());
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(journal.parent_path()))
    kept = kept || entry.path().filename().string().starts_with("capture-journal.unreadable-");
  EXPECT_TRUE(kept);
}

}  // namespace
