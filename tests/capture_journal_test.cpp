// The record's journal: what the page was sent survives a crash, a torn or unreadable journal
// costs nothing else, and a failing disk never ends the capture. (Through the capture service:
// capture_service_test.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "capture/capture_journal.h"
#include "capture/capture_manager.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// Gives a path unique to this process and test, and deletes whatever lies there, so a second call
// in the same test wipes the first one's files. It does not create the folder: write() or the
// journal has to.
fs::path test_dir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  auto dir = fs::temp_directory_path() / ("brevora-journal-" + std::to_string(::getpid()) + "-" + info->name());
  fs::remove_all(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so the file is closed, with its content written out, before this
// returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Labelled and unlabelled segments, so that both come back as they were.
mc::TranscriptSegment segment(int n) {
  // Odd numbers are Others, even ones Me, and every third has no label. So 1 is Others from 1000
  // to 1900 ms as "others-2", 2 is Me as "me", and 3 is Others without a speaker. The quotes and
  // the umlaut in the text must survive the journal's JSON.
  const auto channel = n % 2 ? mc::Channel::Others : mc::Channel::Me;
  std::optional<std::string> speaker;
  if (n % 3 != 0) speaker = channel == mc::Channel::Me ? "me" : "others-2";
  return {channel, static_cast<std::uint64_t>(n) * 1000, static_cast<std::uint64_t>(n) * 1000 + 900,
          "Satz " + std::to_string(n) + " \"mit\" Ümlaut", speaker};
}

// Counts from 1 and gives the same segments each time, so segments(2) is also the beginning of
// segments(5).
std::vector<mc::TranscriptSegment> segments(int count) {
  std::vector<mc::TranscriptSegment> all;
  for (int n = 1; n <= count; ++n) all.push_back(segment(n));
  return all;
}

// Writes one whole capture under a single writer, which is gone on return, so the same journal can
// be locked again. The time given to finish() is the end of the last segment: 3900 ms for three.
void journal_capture(app::CaptureJournal& journal, int count, bool finish) {
  auto writer = journal.lock();
  writer.begin("abc", std::chrono::system_clock::now());
  for (const auto& s : segments(count)) writer.append(s);
  if (finish) writer.finish(count * 1000 + 900);
}

}  // namespace

TEST(CaptureJournal, AnUnfinishedCaptureIsRestoredAFinishedOneIsNot) {
  // Nothing here creates "data", so the journal has to make the folder itself; its permissions are
  // checked at the end.
  const auto file = test_dir() / "data" / app::kJournalFileName;
  for (bool finish : {false, true}) {
    {
      // The block ends this journal before the manager opens the same file, as a new process would
      // find it.
      app::CaptureJournal journal(file);
      journal_capture(journal, 3, finish);
    }
    app::CaptureManager manager(file);
    testing::internal::CaptureStderr();
    app::restore_from_journal(manager);
    const auto log = testing::internal::GetCapturedStderr();
    const auto state = app::get_capture_state(manager);
    if (finish) {
      // The second round reuses the file the first left unfinished, so this also shows that the
      // old, restorable capture is gone.
      EXPECT_EQ(*state, app::CaptureStateDto{}) << "a capture that ended cleanly is not restored";
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(state->status, mc::CaptureStatus::Idle);
    EXPECT_EQ(state->channel_id, "abc");
    EXPECT_EQ(state->segments, segments(3));
    // No end line gives a time here, so the expected one is the end of the last segment: 3 * 1000
    // + 900.
    EXPECT_EQ(state->elapsed_ms, 3900u);
    EXPECT_EQ(state->error, std::nullopt);
    EXPECT_THAT(log, HasSubstr("[journal] restored 3 segments"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  // Transcripts are private.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CaptureJournal, ANewCaptureReplacesThePreviousJournal) {
  const auto file = test_dir() / app::kJournalFileName;
  app::CaptureJournal journal(file);
  journal_capture(journal, 5, false);
  journal_capture(journal, 2, false);
  // Two segments and not seven, nor the first five: the second begin must have emptied the file.
  EXPECT_EQ(app::CaptureJournal(file).restore()->segments, segments(2));
}

// A capture with audio has its journal in its audio folder too: the next capture's journal is a
// new file, and the one before stays whole there, for its finishing to go on with. (A new capture
// emptied the one journal there was.)
TEST(CaptureJournal, ANewCaptureLeavesTheOneBeforeInItsAudioFolder) {
  const auto file = test_dir() / app::kJournalFileName;
  const auto folder_journal = [&](const char* audio) {
    return file.parent_path() / "audio" / audio / app::kFolderJournalName;
  };
  app::CaptureJournal journal(file);
  // The writer is dropped without finish(), so the first capture is still open in its journal when
  // the second begins.
  const auto begin = [&](const char* audio, int count) {
    auto writer = journal.lock();
    writer.begin("abc", std::chrono::system_clock::now(), audio);
    for (const auto& s : segments(count)) writer.append(s);
  };
  begin("20261217T100000.000Z", 5);
  begin("20261217T110000.000Z", 2);
  // Read from the first capture's own folder, after the second has begun. It must hold all five
  // segments and still count as not ended, or there would be nothing to go on with.
  const auto before = app::CaptureJournal(folder_journal("20261217T100000.000Z")).read();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->segments, segments(5));
  EXPECT_FALSE(before->ended);
  EXPECT_EQ(app::CaptureJournal(file).restore()->segments, segments(2));
  EXPECT_EQ(read(folder_journal("20261217T110000.000Z")), read(file)) << "the newest capture's, one file";
}

TEST(CaptureJournal, ATornLastLineIsDropped) {
  const auto file = test_dir() / app::kJournalFileName;
  {
    app::CaptureJournal journal(file);
    journal_capture(journal, 2, false);
  }
  // Cut inside a key and without a newline, as a write stopped half-way leaves it.
  std::ofstream(file, std::ios::app) << R"({"type":"segment","segment":{"channel":"me","sta)";
  testing::internal::CaptureStderr();
  const auto restored = app::CaptureJournal(file).restore();
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->segments, segments(2));
  EXPECT_THAT(log, HasSubstr("dropped a torn last line"));
  EXPECT_THAT(log, HasSubstr("restored 2 segments"));
}

TEST(CaptureJournal, AnUnreadableJournalIsKeptAsideAndNothingIsRestored) {
  const std::string capture = R"({"type":"capture","channelId":null,"startedAt":"2026-12-17T10:00:00.000Z"})"
                              "\n";
  const std::string good = R"({"type":"segment","segment":{"channel":"me","startMs":0,"endMs":900,"text":"a"}})"
                           "\n";
  // Each case breaks the format in its own way. In several the bad line is the last one but ends
  // with a newline: it is a whole line, not a torn one, so the journal is refused and not merely
  // shortened. The garbage needs its length spelled out, as it starts with a zero byte.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a broken line in the middle", capture + "{not json\n" + good},
      {"no capture line first", good + capture},
      {"a segment of no channel", capture + R"({"type":"segment","segment":{"channel":"x","startMs":0,"endMs":1,"text":""}})" "\n"},
      {"a negative time", capture + R"({"type":"segment","segment":{"channel":"me","startMs":-5,"endMs":1,"text":""}})" "\n"},
      {"a line after the end", capture + R"({"type":"end","elapsedMs":5})" "\n" + good},
      {"an unknown line", capture + R"({"type":"mystery"})" "\n"},
      {"binary garbage", std::string("\x00\xff\xfe\n\x01", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called for each case, so the folder is empty again and the single entry counted below can
    // only come from this case.
    const auto dir = test_dir();
    const auto file = dir / app::kJournalFileName;
    write(file, c.content);
    app::CaptureManager manager(file);
    testing::internal::CaptureStderr();
    app::restore_from_journal(manager);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*app::get_capture_state(manager), app::CaptureStateDto{});
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_THAT(kept[0].filename().string(), testing::StartsWith("capture-journal.unreadable-"));
    EXPECT_EQ(read(kept[0]), c.content) << "kept as it was";
    EXPECT_THAT(log, HasSubstr("kept as " + kept[0].string()));
  }
}

// A file size limit stands for a full disk: the write fails part-way.
TEST(CaptureJournal, AFailedWriteIsCaughtUpAndNeverLeavesAPartialLine) {
  const auto file = test_dir() / app::kJournalFileName;
  app::CaptureJournal journal(file);
  auto writer = journal.lock();
  writer.begin("abc", std::chrono::system_clock::now());
  writer.append(segment(1));
  // The size after the last whole line, which the file must return to when the next write fails.
  const auto whole = fs::file_size(file);

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  // Only the soft limit is lowered, as a process may raise that one again without privileges. It
  // holds for the whole process, so it has to be put back before the test goes on.
  limited.rlim_cur = whole + 40;  // inside the next line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  testing::internal::CaptureStderr();
  writer.append(segment(2));
  writer.append(segment(3));
  const auto failing_log = testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &previous);

  EXPECT_EQ(fs::file_size(file), whole) << "no part of a line stays";
  // A second journal object reads the file while the writer is still held.
  EXPECT_EQ(app::CaptureJournal(file).restore()->segments, segments(1));
  // Two appends failed, but the failure is reported once, not once per segment.
  EXPECT_EQ(std::count(failing_log.begin(), failing_log.end(), '\n'), 1) << failing_log;
  EXPECT_THAT(failing_log, HasSubstr("could not write"));

  testing::internal::CaptureStderr();
  // With the limit lifted, this one append must first write segments 2 and 3, which the writer has
  // held since they failed, and then 4.
  writer.append(segment(4));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("again"));
  const auto restored = app::CaptureJournal(file).restore();
  EXPECT_EQ(restored->segments, segments(4)) << "the lines that failed come first, in order";
}
