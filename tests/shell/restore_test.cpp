// A meeting survives the application's death: killed (as by a crash or the out-of-memory killer)
// after some transcript segments, the application started again gives the page every segment it
// had received, in order, through the state it already asks for.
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

// The state the page reads at the start of a new run of the application.
json state_after_restart(const QString& origin) {
  Harness harness(origin);
  if (!harness.start()) return json();
  return invoke(harness.main()->page(), "get_capture_state")["ok"];
}

TEST(RestoreTest, AKilledApplicationGivesThePageItsMeetingBack) {
  WebServer server;
  json received;
  {
    fixtures::ChildProcess application({BREVORA_CRASH_CHILD, server.origin().toStdString()});
    while (received.size() < 3) {
      const auto line = application.read_line();
      ASSERT_FALSE(line.empty()) << "the application ended before it had three segments";
      received = json::parse(line);
    }
  }  // killed with SIGKILL
  std::printf("the page had received %zu segments before the kill\n", received.size());

  const auto journal = fs::path(std::getenv("XDG_DATA_HOME")) / shell::kIdentifier / app::kJournalFileName;
  const auto restored = state_after_restart(server.origin());
  EXPECT_EQ(restored["status"], "idle");
  EXPECT_EQ(restored["channelId"], "crash-1");
  EXPECT_EQ(restored["error"], nullptr);
  std::printf("restored after the restart: %zu segments\n", restored["segments"].size());
  ASSERT_GE(restored["segments"].size(), received.size());
  // Every segment the page had, in its order; the kill may have come after one more was written.
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(restored["segments"][i], received[i]) << i;
  std::uint64_t last_end = 0;
  for (const auto& segment : restored["segments"]) last_end = std::max(last_end, segment["endMs"].get<std::uint64_t>());
  EXPECT_EQ(restored["elapsedMs"], last_end) << "the time up to the last segment";

  // A crash in mid-write leaves a torn line: the rest is still restored.
  std::ofstream(journal, std::ios::app) << R"({"type":"segment","segm)";
  EXPECT_EQ(state_after_restart(server.origin())["segments"], restored["segments"]);

  // A journal that cannot be read is kept aside, and the application starts with an empty record.
  std::ofstream(journal, std::ios::app) << "\n{broken\n";
  EXPECT_EQ(state_after_restart(server.origin())["segments"], json::array());
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(journal.parent_path()))
    kept = kept || entry.path().filename().string().starts_with("capture-journal.unreadable-");
  EXPECT_TRUE(kept);
}

}  // namespace
