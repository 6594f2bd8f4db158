// Quitting while a capture runs: from the tray, the application menu or a signal, the capture is
// finished first and the page gets the whole transcript; a second request, or the time limit,
// leaves at once with the journal holding everything sent.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QWebEnginePage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture_journal.h"
#include "shell/life/quit.h"
#include "shell/life/quit_signals.h"
#include "shell_env.h"
#include "support/audio_fixtures.h"

namespace {

using nlohmann::json;
using shell_test::demo_events;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;
using namespace std::chrono_literals;
namespace mc = meeting_capture;

QAction* quit_item(QMenu* menu) {
  for (auto* action : menu->actions())
    if (action->menuRole() == QAction::QuitRole) return action;
  return nullptr;
}

class QuitTest : public ::testing::Test {
 protected:
  explicit QuitTest(std::chrono::milliseconds limit = app::kFinishingLimit,
                    app::CaptureJournal::Flush journal_flush = {})
      : harness(server.origin(), options(limit, std::move(journal_flush))) {}

  static shell::ShellOptions options(std::chrono::milliseconds limit, app::CaptureJournal::Flush journal_flush) {
    shell::ShellOptions options;
    options.quit_limit = limit;
    options.journal_flush = std::move(journal_flush);
    return options;
  }

  void SetUp() override {
    harness.transcriber_gate = gate.get_future().share();
    harness.grant_permissions();
    ASSERT_TRUE(harness.start());
    QObject::connect(&harness.shell->quit(), &shell::QuitSequence::ready, [] { QCoreApplication::exit(0); });
    ASSERT_EQ(invoke(page(), "start_capture", {{"channelId", "q1"}})["ok"]["status"], "recording");
    auto speech = fixtures::german_speech("Wir halten fest, was beschlossen wurde.");
    speech.resize(speech.size() + 24000, 0.0f);
    for (int turn = 0; turn < 2; ++turn) harness.sources->play(mc::Channel::Me, speech);
    harness.sources->play(mc::Channel::Others, speech);
  }
  void TearDown() override { release(); }

  QWebEnginePage* page() { return harness.main()->page(); }
  void release() {
    if (!released) gate.set_value();
    released = true;
  }
  // Runs the event loop until the shell is ready to quit, as the application does.
  std::chrono::milliseconds run_until_quit(const std::function<void()>& trigger) {
    const auto started = std::chrono::steady_clock::now();
    QTimer::singleShot(0, trigger);
    EXPECT_EQ(QApplication::exec(), 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }
  std::optional<app::JournaledCapture> journaled() {
    return app::CaptureJournal(harness.shell->app_data_dir() / app::kJournalFileName).restore();
  }
  // The meeting ran to its end: idle, the page's last status holding every segment it was sent,
  // the journal ended.
  void expect_finished_meeting() {
    EXPECT_EQ(app::get_capture_state(*harness.shell->capture_manager())->status, mc::CaptureStatus::Idle);
    const auto segments = demo_events(page(), "transcript:segment");
    EXPECT_GE(segments.size(), 3u);
    const auto statuses = demo_events(page(), "capture:status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["status"], "idle");
    EXPECT_EQ(statuses.back()["channelId"], "q1");
    EXPECT_EQ(statuses.back()["segments"], segments) << "the page has the whole transcript";
    EXPECT_FALSE(journaled()) << "the journal ended cleanly";
  }
  // Left at once, still finalizing: the journal has everything the page was sent, for the next start.
  void expect_left_with_journal(std::chrono::milliseconds took) {
    EXPECT_LT(took, 20s);
    EXPECT_EQ(app::get_capture_state(*harness.shell->capture_manager())->status, mc::CaptureStatus::Finalizing);
    const auto journal = journaled();
    ASSERT_TRUE(journal) << "not ended: the next start restores it";
    EXPECT_EQ(journal->channel_id, "q1");
    EXPECT_EQ(journal->segments.size(), demo_events(page(), "transcript:segment").size());
  }

  WebServer server;
  Harness harness;
  std::promise<void> gate;
  bool released = false;
};

enum class Way { Tray, ApplicationMenu, Sigterm, Sigint, Sighup };

class EveryWayToQuit : public QuitTest, public ::testing::WithParamInterface<Way> {
 protected:
  void take(Way way) {
    const auto menu_of = [](const std::optional<shell::StatusItems>& items) {
      return qobject_cast<QMenu*>(items->toggle->parent());
    };
    switch (way) {
      case Way::Tray: return quit_item(menu_of(harness.shell->tray_items))->trigger();
      case Way::ApplicationMenu: return quit_item(menu_of(harness.shell->menu_items))->trigger();
      case Way::Sigterm: std::raise(SIGTERM); return;
      case Way::Sigint: std::raise(SIGINT); return;
      case Way::Sighup: std::raise(SIGHUP); return;
    }
  }
};

TEST_P(EveryWayToQuit, FinishesTheCaptureFirst) {
  const shell::QuitSignals signals(harness.shell->quit());
  // Transcription is held back until well after the request: the quit must wait for it.
  QTimer::singleShot(1500, [&] { release(); });
  run_until_quit([&] { take(GetParam()); });
  expect_finished_meeting();
}

const char* name_of(Way way) {
  static const char* const names[] = {"Tray", "ApplicationMenu", "Sigterm", "Sigint", "Sighup"};
  return names[static_cast<int>(way)];
}
void PrintTo(Way way, std::ostream* out) { *out << name_of(way); }
std::string way_name(const ::testing::TestParamInfo<Way>& info) { return name_of(info.param); }

INSTANTIATE_TEST_SUITE_P(Ways, EveryWayToQuit,
                         ::testing::Values(Way::Tray, Way::ApplicationMenu, Way::Sigterm, Way::Sigint, Way::Sighup),
                         way_name);

// A log-out sends SIGTERM and SIGHUP at once: one request, and the meeting still ends whole.
TEST_F(QuitTest, TheSessionsSignalsTogetherAreOneRequest) {
  const shell::QuitSignals signals(harness.shell->quit());
  QTimer::singleShot(1500, [&] { release(); });
  run_until_quit([&] {
    std::raise(SIGTERM);
    std::raise(SIGHUP);
  });
  expect_finished_meeting();
}

TEST_F(QuitTest, ASecondRequestLeavesAtOnceWithTheJournalHoldingWhatWasSent) {
  // Transcription never comes while the application quits.
  expect_left_with_journal(run_until_quit([&] {
    harness.shell->quit().request();
    QTimer::singleShot(500, [&] { harness.shell->quit().request(); });
  }));
}

TEST_F(QuitTest, ASecondCtrlCLeavesAtOnce) {
  const shell::QuitSignals signals(harness.shell->quit());
  expect_left_with_journal(run_until_quit([&] {
    std::raise(SIGINT);
    QTimer::singleShot(500, [&] { std::raise(SIGINT); });
  }));
}

// A disk that takes 1.5 s to flush each line while the capture ends.
std::atomic<bool> slow_disk = false;

class SlowDiskQuitTest : public QuitTest {
 protected:
  SlowDiskQuitTest()
      : QuitTest(app::kFinishingLimit, [](int fd) {
          if (slow_disk) std::this_thread::sleep_for(1500ms);
          return ::fdatasync(fd);
        }) {}
  ~SlowDiskQuitTest() override { slow_disk = false; }
};

// The final status goes out only once the journal's end line is on the disk, and quit waits for it.
TEST_F(SlowDiskQuitTest, QuitWaitsForTheJournalsEndLine) {
  const shell::QuitSignals signals(harness.shell->quit());
  slow_disk = true;
  QTimer::singleShot(500, [&] { release(); });
  run_until_quit([&] { std::raise(SIGTERM); });
  expect_finished_meeting();
}

class QuitLimitTest : public QuitTest {
 protected:
  QuitLimitTest() : QuitTest(1500ms) {}
};

TEST_F(QuitLimitTest, TheLimitEndsTheWaitAndSaysWhatIsLeft) {
  testing::internal::CaptureStderr();
  run_until_quit([&] { harness.shell->quit().request(); });
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("[quit] leaving after 1 s: transcription had not finished on me others"));
  EXPECT_EQ(app::get_capture_state(*harness.shell->capture_manager())->status, mc::CaptureStatus::Finalizing);
}

}  // namespace
