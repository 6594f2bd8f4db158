// A capture stopped while one of its models is still downloading, in the window: the page's stop
// and the tray's toggle return without waiting for the download, the window's thread is not held
// for it, the next start records at once, and quitting leaves without waiting for it either. The
// model is served over loopback and held half-way until the test lets it go, so "still
// downloading" does not depend on the machine's speed. The stopped meeting is finished from its
// audio once the model is there. The figures are printed, never asserted.
#include <chrono>
#include <cstdlib>
#include <optional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture_manager.h"
#include "capture/kept_audio.h"
#include "shell/life/quit.h"
#include "shell_env.h"
#include "support/audio_fixtures.h"
#include "support/downloaded_models.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using shell_test::demo_events;
using shell_test::eval;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mc = meeting_capture;

double ms_since(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

using fixtures::ScopedEnv;
using SlowModel = fixtures::DownloadedModel;

// The model taken out of the data folder and served from loopback, half of it and then a byte at
// a time until released (or, should a stop wait for it, for 90 s: a frozen window then fails the
// test instead of hanging it).
class HeldDownload {
 public:
  HeldDownload(const SlowModel& model, const fs::path& model_dir)
      : model_(model_dir / model.file), part_(fs::path(model_).replace_extension("part")) {
    fs::rename(model_, served_.path() / model.file);
    server_.emplace(std::vector<std::string>{"python3", BREVORA_SOURCE_DIR "/tests/support/download_server.py",
                                             "--root", served_.path().string(), "--hold-limit", "90"});
    base_ = "http://127.0.0.1:" + server_->read_line();
    url_.emplace(model.url_variable, base_ + "/heldfiles/" + model.file);
    digest_.emplace(model.digest_variable, "");
  }
  bool begun() const { return fs::exists(part_); }
  bool unfinished() const { return !fs::exists(model_) && fs::exists(part_); }
  void release() const { fixtures::run_command("curl -s -o /dev/null " + base_ + "/release"); }

 private:
  fixtures::TempDir served_{"brevora-held-models"};
  fs::path model_, part_;
  std::optional<fixtures::ChildProcess> server_;
  std::string base_;
  std::optional<ScopedEnv> url_, digest_;
};

// The longest the window's thread went without turning its event loop, from its start to now.
class StallMeter {
 public:
  StallMeter() {
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    last_ = Clock::now();
    timer_.start();
  }
  double longest_ms() {
    tick();
    return longest_;
  }

 private:
  void tick() {
    const auto now = Clock::now();
    longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  QTimer timer_;
  Clock::time_point last_;
  double longest_ = 0;
};

// Turns the event loop as the application does (no sleeps between turns, unlike QTest's waits)
// until `done` holds or the time is up.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  poll.start();
  if (!done()) loop.exec();
  return done();
}

const std::vector<float>& speech() {
  static const auto audio = [] {
    auto samples = fixtures::german_speech("Wir beginnen mit dem Bericht aus der Entwicklung.");
    samples.resize(samples.size() + 32000, 0.0f);  // lets the detector close the segment
    return samples;
  }();
  return audio;
}

class DownloadingTest {
 protected:
  DownloadingTest() { harness.grant_permissions(); }
  // Recording "stopped-early", its model downloading.
  void start_while_downloading(const SlowModel& model) {
    held.emplace(model, data_dir() / "models");
    ASSERT_TRUE(harness.start());
    page = harness.main()->page();
    ASSERT_EQ(invoke(page, "start_capture", {{"channelId", "stopped-early"}})["ok"]["status"], "recording");
    harness.sources->play(mc::Channel::Others, speech());
    ASSERT_TRUE(wait_until([&] { return held->begun(); })) << "the download never began";
  }
  fs::path data_dir() { return harness.shell->app_data_dir(); }
  mc::CaptureStatus status() {
    return app::get_capture_status(*harness.shell->capture_manager()).value_or(mc::CaptureStatus::Error);
  }
  bool no_audio_left() {
    std::error_code ec;
    return !fs::exists(data_dir() / app::kAudioFolderName, ec) || fs::is_empty(data_dir() / app::kAudioFolderName, ec);
  }

  WebServer server;
  Harness harness{server.origin()};
  std::optional<HeldDownload> held;
  QWebEnginePage* page = nullptr;
};

enum class Stop { PageCommand, TrayToggle };

std::string stop_name(Stop stop) { return stop == Stop::PageCommand ? "PageCommand" : "TrayToggle"; }
void PrintTo(Stop stop, std::ostream* out) { *out << stop_name(stop); }

class StopWhileDownloading : public DownloadingTest,
                            public testing::TestWithParam<std::tuple<SlowModel, Stop>> {};

TEST_P(StopWhileDownloading, TheWindowIsNotHeldAndTheNextStartRecordsAtOnce) {
  const auto& [model, way] = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_while_downloading(model));

  // The stop as the user gives it, from inside the event loop; the meter runs beside it.
  StallMeter meter;
  std::optional<double> stop_ms;
  const auto asked = Clock::now();
  if (way == Stop::PageCommand) {
    // The page times its own call: from the call to its answer.
    page->runJavaScript(QStringLiteral(
        "window.__stopped = null; const asked = performance.now(); window.brevora.invoke('stop_capture').then("
        "(v) => { window.__stopped = JSON.stringify({ status: v.status, ms: performance.now() - asked }); },"
        "(e) => { window.__stopped = JSON.stringify({ status: String(e), ms: performance.now() - asked }); }); true"));
  } else {
    QTimer::singleShot(0, [&] {
      const auto began = Clock::now();
      harness.shell->tray_items->toggle->trigger();
      stop_ms = ms_since(began);
    });
  }
  ASSERT_TRUE(run_until([&] { return status() == mc::CaptureStatus::Idle; }))
      << "the stopped capture never became idle";
  const double idle_ms = ms_since(asked);
  const double longest_ms = meter.longest_ms();
  EXPECT_TRUE(held->unfinished()) << "the stop waited for the download";
  if (way == Stop::PageCommand) {
    QString answer;
    ASSERT_TRUE(wait_until([&] { return !(answer = eval(page, "window.__stopped").toString()).isEmpty(); }));
    const auto stopped = json::parse(answer.toStdString());
    // Idle already where the transcribers gave up the model while the stop waited for the ingest.
    EXPECT_THAT(stopped["status"].get<std::string>(), testing::AnyOf("finalizing", "idle")) << answer.toStdString();
    stop_ms = stopped["ms"].get<double>();
  }

  const auto next = Clock::now();
  const auto started = invoke(page, "start_capture", {{"channelId", "next"}});
  const double next_ms = ms_since(next);
  EXPECT_TRUE(held->unfinished()) << "the next start waited for the download";
  std::printf("%s downloading, stopped by the %s: the window's thread waited at most %.1f ms, the stop %s %.1f ms, "
              "idle after %.1f ms; the next start recorded after %.1f ms\n",
              model.name, way == Stop::PageCommand ? "page's command" : "tray's toggle", longest_ms,
              way == Stop::PageCommand ? "was answered to the page after" : "took", *stop_ms, idle_ms, next_ms);
  ASSERT_EQ(started["ok"]["status"], "recording") << started;

  // The model comes: the new meeting is transcribed, and the stopped one is finished from its audio.
  harness.sources->play(mc::Channel::Me, speech());
  held->release();
  ASSERT_TRUE(wait_until([&] { return !demo_events(page, "transcript:segment").empty(); }, 120000));
  ASSERT_EQ(invoke(page, "stop_capture")["ok"]["status"], "finalizing");
  const auto last_of = [&](const std::string& channel_id) {
    json last;
    for (const auto& s : demo_events(page, "capture:status"))
      if (s["channelId"] == channel_id) last = s;
    return last;
  };
  ASSERT_TRUE(wait_until([&] {
    const auto stopped = last_of("stopped-early");
    return stopped["status"] == "idle" && !stopped["segments"].empty() && no_audio_left();
  }, 120000)) << "the stopped meeting was never finished: " << last_of("stopped-early");
  EXPECT_EQ(last_of("next")["status"], "idle");
  EXPECT_FALSE(last_of("next")["segments"].empty());
}

INSTANTIATE_TEST_SUITE_P(EachModelAndWay, StopWhileDownloading,
                         testing::Combine(testing::ValuesIn(fixtures::kDownloadedModels), testing::Values(Stop::PageCommand, Stop::TrayToggle)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).test_name) + "By" + stop_name(std::get<1>(info.param));
                         });

// Quitting stops the capture and waits for its transcripts, within its limit: a model still
// downloading is not waited for, its meeting waits in its audio for the next start.
class QuitWhileDownloading : public DownloadingTest, public testing::TestWithParam<SlowModel> {};

TEST_P(QuitWhileDownloading, LeavesWithoutWaitingForTheDownload) {
  ASSERT_NO_FATAL_FAILURE(start_while_downloading(GetParam()));
  const auto connection =
      QObject::connect(&harness.shell->quit(), &shell::QuitSequence::ready, [] { QCoreApplication::exit(0); });
  StallMeter meter;
  testing::internal::CaptureStderr();
  const auto asked = Clock::now();
  QTimer::singleShot(0, [&] { harness.shell->quit().request(); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  const double quit_ms = ms_since(asked);
  const double longest_ms = meter.longest_ms();
  const auto log = testing::internal::GetCapturedStderr();
  QObject::disconnect(connection);
  std::printf("%s downloading: the quit was ready after %.1f ms, the window's thread waited at most %.1f ms\n",
              GetParam().name, quit_ms, longest_ms);
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("[quit] leaving after"))) << "the quit's limit ended the wait";
  EXPECT_EQ(status(), mc::CaptureStatus::Idle);
  EXPECT_TRUE(held->unfinished()) << "the quit waited for the download";

  // What the next start would find: the meeting, finished once the model is there.
  held->release();
  EXPECT_TRUE(run_until([&] { return no_audio_left(); })) << "the stopped meeting was never finished";
}

INSTANTIATE_TEST_SUITE_P(EachModel, QuitWhileDownloading, testing::ValuesIn(fixtures::kDownloadedModels),
                         [](const auto& info) { return std::string(info.param.test_name); });

}  // namespace
