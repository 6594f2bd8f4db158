// Keeping the machine awake while recording: stand-ins for the desktop portal and for logind on a
// private bus record each inhibition and see it released, at the capture's end, at a quit, and
// never where a start failed; with neither, the capture runs and the log says so once.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/life/quit.h"
#include "shell_env.h"
#include "support/process.h"

namespace {

using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;

// What the stand-ins were asked, in order.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(call));
  }
  // Hands back a copy, so that a test can compare and index the list while further calls may still
  // arrive.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The object behind the path that Portal::Inhibit returns. Closing it ends the inhibition; the
// recorded line carries the path, so a test can tell which inhibition was released.
class PortalRequest final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")

 public:
  PortalRequest(Calls& calls, QString path) : calls_(calls), path_(std::move(path)) {}

 public Q_SLOTS:
  void Close() { calls_.add("Close " + path_.toStdString()); }

 private:
  Calls& calls_;
  QString path_;
};

// The desktop portal as xdg-desktop-portal answers: the request's path from the caller's name and
// token, the handle at once, the verdict as the request's Response signal right after. A portal
// told to refuse answers Response 2 (as for a user who denied it); one told to wait holds its
// answer until the test lets it go; one told to respond first sends the Response before the
// handle, as a caller may see them when the handle's answer reaches it a step later.
class Portal final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")

 public:
  Portal(Calls& calls, QDBusConnection bus) : calls_(calls), bus_(std::move(bus)) {}
  std::atomic<uint> response = 0;
  std::atomic<bool> respond_first = false;
  std::optional<std::shared_future<void>> answer_when;

 public Q_SLOTS:
  QDBusObjectPath Inhibit(const QString& window, uint flags, const QVariantMap& options) {
    QString sender = message().service();
    sender.remove(0, 1).replace('.', '_');
    const auto path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                          .arg(sender, options.value("handle_token").toString());
    calls_.add("Inhibit window=\"" + window.toStdString() + "\" flags=" + std::to_string(flags) + " reason=" +
               options.value("reason").toString().toStdString() + " -> " + path.toStdString());
    if (answer_when) answer_when->wait();
    auto* request = new PortalRequest(calls_, path);
    request->setParent(this);
    bus_.registerObject(path, request, QDBusConnection::ExportAllSlots);
    const auto respond = [this, path, code = response.load()] {
      auto signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
      signal << code << QVariantMap();
      bus_.send(signal);
    };
    if (respond_first) respond();
    else QTimer::singleShot(0, this, respond);
    return QDBusObjectPath(path);
  }

 private:
  Calls& calls_;
  QDBusConnection bus_;
};

// Logind has no call for releasing: the inhibition lasts as long as the caller keeps its
// descriptor open. Each caller therefore gets the write end of a pipe, and the read end kept here
// shows end of file once no write end is left.
class Logind final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  explicit Logind(Calls& calls) : calls_(calls) {}
  ~Logind() override {
    for (int fd : held_) ::close(fd);
  }
  // Whether every descriptor handed out has been closed by the one holding it.
  bool all_released() {
    // Nothing is ever written to the pipes, so a read gives 0 when the write end is closed
    // everywhere. With no descriptor handed out the answer is true as well; a test has to see
    // false first for a later true to mean a release.
    std::lock_guard lock(mutex_);
    for (int fd : held_) {
      char byte;
      if (::read(fd, &byte, 1) != 0) return false;  // -1 (EAGAIN): still open somewhere
    }
    return true;
  }

 public Q_SLOTS:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
    calls_.add("Inhibit " + what.toStdString() + " " + who.toStdString() + " " + why.toStdString() + " " + mode.toStdString());
    int ends[2];
    // Without O_NONBLOCK the read in all_released would block while the inhibition is held.
    // O_CLOEXEC keeps a child process from inheriting an end, which could hold the pipe open after
    // the release.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    // The wrapper duplicates the descriptor, which is why the original is closed on the next line:
    // left open here, it would keep the read end from ever reaching end of file.
    QDBusUnixFileDescriptor handed(ends[1]);  // a copy goes to the caller
    ::close(ends[1]);
    std::lock_guard lock(mutex_);
    held_.push_back(ends[0]);
    return handed;
  }

 private:
  Calls& calls_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// A private bus, and the stand-ins on it answering from threads of their own.
class StandIns {
 public:
  StandIns(bool portal, bool logind) : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
    address_ = daemon_.read_line();
    bus_.emplace(QDBusConnection::connectToBus(QString::fromStdString(address_), "stand-ins"));
    thread_.start();
    if (portal) {
      portal_ = std::make_unique<Portal>(calls, *bus_);
      portal_->moveToThread(&thread_);
      bus_->registerObject("/org/freedesktop/portal/desktop", portal_.get(), QDBusConnection::ExportAllSlots);
      bus_->registerService("org.freedesktop.portal.Desktop");
    }
    if (logind) {
      // A thread of its own: logind answers while a slow portal keeps its thread.
      logind_thread_.start();
      logind_ = std::make_unique<Logind>(calls);
      logind_->moveToThread(&logind_thread_);
      bus_->registerObject("/org/freedesktop/login1", logind_.get(), QDBusConnection::ExportAllSlots);
      bus_->registerService("org.freedesktop.login1");
    }
  }
  ~StandIns() {
    bus_.reset();
    QDBusConnection::disconnectFromBus("stand-ins");
    for (auto* thread : {&thread_, &logind_thread_}) {
      thread->quit();
      thread->wait();
    }
  }
  const std::string& address() const { return address_; }
  Logind* logind() { return logind_.get(); }
  Portal* portal() { return portal_.get(); }

  Calls calls;

 private:
  fixtures::ChildProcess daemon_;
  std::string address_;
  std::optional<QDBusConnection> bus_;
  QThread thread_;
  QThread logind_thread_;
  std::unique_ptr<Portal> portal_;
  std::unique_ptr<Logind> logind_;
};

// The session bus, and the system bus where logind answers, both the stand-ins' private bus
// (or none at all) while a shell is set up.
class SleepInhibition : public ::testing::Test {
 protected:
  void start(bool portal, bool logind, bool buses = true) {
    stand_ins.emplace(portal, logind);
    const std::string address = buses ? stand_ins->address() : "unix:path=/nonexistent/brevora-test-bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    harness.emplace(web.origin());
    harness->grant_permissions();
    ASSERT_TRUE(harness->start());
  }
  // The shell goes while its bus still runs; stand_ins lives on until the fixture is destroyed.
  // The session address returns to the dead one that main set, so the next test does not inherit a
  // private bus.
  void TearDown() override {
    harness.reset();
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brevora-test-bus", 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::string command(const std::string& name) {
    return invoke(harness->main()->page(), name).dump();
  }
  // Polls the state through the page, as a capture passes through other states on its way. Gives
  // false if the status has not come within the 30 seconds of wait_until.
  bool status_is(const std::string& status) {
    return wait_until([&] { return invoke(harness->main()->page(), "get_capture_state")["ok"]["status"] == status; });
  }
  std::vector<std::string> calls() { return stand_ins->calls.all(); }

  WebServer web;
  std::optional<StandIns> stand_ins;
  std::optional<Harness> harness;
};

// The portal's request path as the stand-in saw it asked ("Inhibit … -> PATH"), or empty.
std::string requested(const std::string& call) {
  const auto at = call.find(" -> ");
  return at == std::string::npos ? std::string() : call.substr(at + 4);
}

const testing::Matcher<const std::string&> kPortalInhibit = testing::MatchesRegex(
    "Inhibit window=\"\" flags=12 reason=Mitschrift läuft -> /org/freedesktop/portal/desktop/request/[0-9_]+/brevora[0-9]+");

// Either order of the portal's two answers holds. (A Response handled before the handle once
// had the handle taken for a late one, and the request was closed at once.)
TEST_F(SleepInhibition, ThePortalHoldsFromRecordingUntilIdle) {
  for (const bool respond_first : {false, true}) {
    SCOPED_TRACE(respond_first ? "the Response first" : "the handle first");
    start(true, true);
    stand_ins->portal()->respond_first = respond_first;
    command("start_capture");
    ASSERT_TRUE(status_is("recording"));
    ASSERT_TRUE(wait_until([&] { return !calls().empty(); }));
    EXPECT_THAT(calls()[0], kPortalInhibit) << "logind is not asked where the portal answers";
    EXPECT_FALSE(QTest::qWaitFor([&] { return calls().size() > 1; }, 1000)) << "let go while recording";
    command("stop_capture");
    ASSERT_TRUE(status_is("idle"));
    ASSERT_TRUE(wait_until([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls()[1], "Close " + requested(calls()[0]));

    // A second meeting holds again.
    command("start_capture");
    ASSERT_TRUE(status_is("recording"));
    ASSERT_TRUE(wait_until([&] { return calls().size() == 3; }));
    EXPECT_THAT(calls()[2], kPortalInhibit);
    EXPECT_NE(requested(calls()[2]), requested(calls()[0]));
    harness.reset();
  }
}

// A portal whose backend cannot inhibit, or a user who denied it: the handle comes at once and the
// refusal later, as a non-zero Response. logind holds then. (The refusal was once never heard, and
// the log said the portal kept the machine awake.)
TEST_F(SleepInhibition, APortalThatRefusesLeavesItToLogind) {
  start(true, true);
  stand_ins->portal()->response = 2;
  command("start_capture");
  ASSERT_TRUE(status_is("recording"));
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2; }));
  EXPECT_THAT(calls()[0], kPortalInhibit);
  EXPECT_EQ(calls()[1], "Inhibit sleep:idle Brevora Mitschrift läuft block");
  EXPECT_FALSE(stand_ins->logind()->all_released());
  command("stop_capture");
  ASSERT_TRUE(status_is("idle"));
  EXPECT_TRUE(wait_until([&] { return stand_ins->logind()->all_released(); }));
}

// A portal slow to answer: the window answers meanwhile (the call once blocked it for up to 2 s,
// and logind's for 2 s more), logind holds once the portal's time is up, and what the portal
// grants late is given back at once; likewise when its answer comes after the capture has ended.
TEST_F(SleepInhibition, ASlowPortalNeitherBlocksTheWindowNorStaysHeld) {
  for (const bool ended_before_the_answer : {false, true}) {
    SCOPED_TRACE(ended_before_the_answer ? "the capture ended before the portal answered" : "the portal answered late");
    start(true, true);
    std::promise<void> answer;
    stand_ins->portal()->answer_when = answer.get_future().share();
    command("start_capture");
    ASSERT_TRUE(status_is("recording"));
    ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));
    EXPECT_EQ(invoke(harness->main()->page(), "get_capture_state")["ok"]["status"], "recording")
        << "the window answers while the portal is asked";
    if (ended_before_the_answer) {
      command("stop_capture");
      ASSERT_TRUE(status_is("idle"));
    } else {
      ASSERT_TRUE(wait_until([&] { return calls().size() == 2; }));
      EXPECT_EQ(calls()[1], "Inhibit sleep:idle Brevora Mitschrift läuft block");
    }
    answer.set_value();
    const std::string close = "Close " + requested(calls()[0]);
    EXPECT_TRUE(wait_until([&] { return std::ranges::count(calls(), close) == 1; })) << testing::PrintToString(calls());
    if (!ended_before_the_answer) {
      command("stop_capture");
      ASSERT_TRUE(status_is("idle"));
    }
    EXPECT_TRUE(wait_until([&] { return stand_ins->logind()->all_released(); }));
    harness.reset();
    stand_ins.reset();
  }
}

TEST_F(SleepInhibition, AFailedStartHoldsNothing) {
  start(true, true);
  // Takes back the consent that the fixture stored, which makes the start fail.
  std::filesystem::remove(harness->shell->app_data_dir() / "capture-permissions.json");
  command("start_capture");
  ASSERT_TRUE(status_is("error"));
  // There is no event to wait for when nothing should happen, so a late inhibition gets half a
  // second to show up.
  QTest::qWait(500);
  EXPECT_THAT(calls(), testing::IsEmpty());
}

TEST_F(SleepInhibition, AQuitWhileRecordingReleases) {
  start(true, false);
  command("start_capture");
  ASSERT_TRUE(status_is("recording"));
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));
  bool ready = false;
  QObject::connect(&harness->shell->quit(), &shell::QuitSequence::ready, [&] { ready = true; });
  harness->shell->quit().request();
  ASSERT_TRUE(wait_until([&] { return ready; }));
  harness->shell->shutdown_web();  // as the application leaves
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_THAT(calls()[0], kPortalInhibit);
  EXPECT_EQ(calls()[1], "Close " + requested(calls()[0]));
}

TEST_F(SleepInhibition, WithoutAPortalLogindHoldsUntilIdle) {
  start(false, true);
  command("start_capture");
  ASSERT_TRUE(status_is("recording"));
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));
  // The words are what, who, why and mode, in the order of logind's arguments.
  EXPECT_EQ(calls()[0], "Inhibit sleep:idle Brevora Mitschrift läuft block");
  EXPECT_FALSE(stand_ins->logind()->all_released());
  command("stop_capture");
  ASSERT_TRUE(status_is("idle"));
  // Closing a descriptor is no D-Bus call and leaves nothing in calls, so the pipe itself is
  // polled.
  EXPECT_TRUE(wait_until([&] { return stand_ins->logind()->all_released(); }));
}

TEST_F(SleepInhibition, WithNeitherTheCaptureRunsAndTheLogSaysSo) {
  // The first round has a bus on which nobody owns the two names, the second an address that
  // cannot be connected to; both must end in the same message.
  for (const bool buses : {true, false}) {
    SCOPED_TRACE(buses ? "a bus without either service" : "no bus at all");
    testing::internal::CaptureStderr();
    start(false, false, buses);
    command("start_capture");
    ASSERT_TRUE(status_is("recording"));
    command("stop_capture");
    ASSERT_TRUE(status_is("idle"));
    const auto log = testing::internal::GetCapturedStderr();
    // Ends where the reason begins, since that text may differ between the two rounds.
    const std::string said = "[inhibit] the machine may sleep during this recording: desktop portal: ";
    EXPECT_THAT(log, testing::HasSubstr(said));
    // First and last occurrence coincide when there is just one. They would also be equal with
    // none, which the check above rules out.
    EXPECT_EQ(log.find(said), log.rfind(said)) << "once";
    harness.reset();
    stand_ins.reset();
  }
}

}  // namespace

#include "sleep_inhibitor_test.moc"
