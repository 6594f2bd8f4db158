// Windows: the main window's settings, hide on close, re-activation, the Scratchpad, and a
// second launch handing its links to the running instance.
#include <csignal>

#include <QCloseEvent>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "shell/desktop/scratchpad.h"
#include "shell/life/instance_guard.h"
#include "shell/shell_config.h"
#include "shell_env.h"

namespace {

using nlohmann::json;
using shell_test::eval;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;

// gtest builds this fixture anew for each test, so every test meets its own web server and a shell
// that has just started; neither a mark nor a Scratchpad carries over.
class WindowsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use harness.main()
  // without checking it first.
  void SetUp() override { ASSERT_TRUE(harness.start()); }
  QWebEnginePage* page() { return harness.main()->page(); }
  // Marks the page so that a reload shows: the mark is gone afterwards.
  void mark(QWebEnginePage* p) { eval(p, "window.__mark = 1; true"); }
  // A missing mark alone would also hold for a new document whose scripts have not run yet.
  // Waiting for demo.listening as well means the page can take commands and events once this
  // returns true.
  bool reloaded(QWebEnginePage* p) {
    return wait_until([&] { return eval(p, "window.__mark === undefined && !!window.demo && !!demo.listening").toBool(); });
  }

  // The server must stay declared before the harness, whose initializer reads server.origin().
  // Destruction runs the other way round, so the harness goes while its server still exists.
  WebServer server;
  Harness harness{server.origin()};
};

TEST_F(WindowsTest, TheMainWindowShowsTheOriginsRootPage) {
  auto* main = harness.main();
  ASSERT_TRUE(wait_until([&] { return main->isVisible(); }));
  EXPECT_EQ(main->windowTitle(), "Brevora");
  EXPECT_EQ(page()->url(), QUrl(server.origin() + "/"));
  EXPECT_EQ(main->view()->size(), QSize(1280, 800));
  // Asks for far less than the floor of 900 by 600, which is checked on the view rather than on
  // the window around it.
  main->resize(200, 200);
  ASSERT_TRUE(wait_until([&] { return main->view()->width() >= 900; }));
  EXPECT_GE(main->view()->width(), 900);
  EXPECT_GE(main->view()->height(), 600);
}

TEST_F(WindowsTest, ClosingHidesAndReactivationBringsMainBackReloaded) {
  auto* main = harness.main();
  mark(page());
  // QWidget::close() returns false when the close event is ignored. The window hides itself all
  // the same, and both the window object and its page live on, which the next expectations and the
  // later reload rely on.
  EXPECT_FALSE(main->close());  // refused
  EXPECT_FALSE(main->isVisible());
  EXPECT_EQ(harness.shell->window(shell::kMainLabel), main);

  // With no window visible, reactivation shows main before it returns, so visibility is checked
  // directly; the reload takes a while and has to be polled.
  harness.shell->reactivate();
  EXPECT_TRUE(main->isVisible());
  EXPECT_TRUE(reloaded(page()));
}

TEST_F(WindowsTest, ReactivationDoesNothingWhileTheScratchpadIsVisible) {
  // The visible Scratchpad is the only difference from the test above: main is closed and marked
  // in the same way, yet it must stay hidden and keep its mark.
  ASSERT_TRUE(shell::scratchpad::open(*harness.shell));
  harness.main()->close();
  mark(page());
  harness.shell->reactivate();
  EXPECT_FALSE(harness.main()->isVisible());
  EXPECT_TRUE(eval(page(), "window.__mark === 1").toBool());
}

TEST_F(WindowsTest, TheScratchpadOpensOnceAndReloadsOnEveryOpening) {
  ASSERT_TRUE(shell::scratchpad::open(*harness.shell));
  auto* pad = harness.shell->window(shell::kScratchpadLabel);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->windowTitle(), "Brevora Scratchpad");
  ASSERT_TRUE(wait_until([&] { return pad->isVisible(); }));
  EXPECT_EQ(pad->view()->size(), QSize(420, 560));
  EXPECT_EQ(pad->view()->minimumSize(), QSize(320, 400));
  ASSERT_TRUE(shell_test::wait_for_demo(pad->page()));
  EXPECT_EQ(pad->page()->url(), QUrl(server.origin() + "/scratchpad"));

  // The first pass opens a Scratchpad that is still visible, the second one that was closed and so
  // hidden. Both must reload the same window and leave it visible. The mark is set anew in each
  // pass because the reload before wiped it.
  for (bool hide_first : {false, true}) {
    if (hide_first) pad->close();
    mark(pad->page());
    // The Scratchpad page may open (and so reload) itself.
    EXPECT_EQ(invoke(pad->page(), "open_scratchpad"), json({{"ok", nullptr}}));
    EXPECT_TRUE(reloaded(pad->page()));
    EXPECT_TRUE(pad->isVisible());
  }
  // Main and the Scratchpad make two: three further openings' worth of windows would show here,
  // and the pointer comparison shows that the first one was kept, not replaced.
  EXPECT_EQ(harness.shell->windows().size(), 2u);
  EXPECT_EQ(harness.shell->window(shell::kScratchpadLabel), pad);
}

TEST_F(WindowsTest, AnInvalidOriginMakesNoScratchpad) {
  // The space in the host makes the URL invalid. This harness is never started, so it has no main
  // window either, and an empty window list proves that the failed opening left nothing behind.
  Harness broken(QStringLiteral("https://exa mple.org"));
  const auto opened = shell::scratchpad::open(*broken.shell);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("invalid scratchpad url https://exa mple.org/scratchpad: ")) << opened.error();
  EXPECT_TRUE(broken.shell->windows().empty());
}

TEST_F(WindowsTest, ASecondLaunchHandsItsLinkToTheRunningInstance) {
  // The test process plays the running instance. The second process inherits its environment,
  // XDG_RUNTIME_DIR included, and so looks for the lock and the socket in the same directory.
  shell::InstanceGuard instance(shell::InstanceGuard::default_runtime_dir());
  ASSERT_EQ(instance.acquire({}), true);
  // Must be connected before the second process starts, or the link it hands over would reach
  // nobody.
  QObject::connect(&instance, &shell::InstanceGuard::launched, harness.shell.get(), &shell::Shell::handle_launch);
  harness.main()->close();
  mark(page());

  QProcess second;
  second.start(BREVORA_EXECUTABLE, {"brevora://meeting/42?join=1"});
  // Polls instead of calling waitForFinished(), because the guard lives in this process and needs
  // its event loop to take the link.
  ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

  // Nothing was visible: main is back and reloaded; the reloaded page reads the link.
  ASSERT_TRUE(wait_until([&] { return harness.main()->isVisible(); }));
  EXPECT_TRUE(reloaded(page()));
  EXPECT_EQ(invoke(page(), "deep_link:get_current"), json({{"ok", {"brevora://meeting/42?join=1"}}}));

  // A link arriving while the page runs is also delivered as an event.
  second.start(BREVORA_EXECUTABLE, {"brevora://meeting/43"});
  ASSERT_TRUE(wait_until([&] { return shell_test::demo_events(page(), "deep-link:new-url").size() == 1; }));
  EXPECT_EQ(shell_test::demo_events(page(), "deep-link:new-url")[0], json({"brevora://meeting/43"}));
  // A QProcess can't be started again while it still runs, and the same object is used for the
  // next launch.
  second.waitForFinished();

  // Without a display (a link opened from a terminal over ssh, say) the link still gets through.
  auto headless = QProcessEnvironment::systemEnvironment();
  // Only the display variables go. setProcessEnvironment() replaces the whole environment, so
  // starting from a copy keeps XDG_RUNTIME_DIR, without which the launch would not find this
  // instance.
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) headless.remove(variable);
  second.setProcessEnvironment(headless);
  second.start(BREVORA_EXECUTABLE, {"brevora://meeting/44"});
  // The page's event list goes on from the previous launch: one entry after meeting/43, two after
  // meeting/44, hence index 1 below.
  ASSERT_TRUE(wait_until([&] { return shell_test::demo_events(page(), "deep-link:new-url").size() == 2; }));
  EXPECT_EQ(shell_test::demo_events(page(), "deep-link:new-url")[1], json({"brevora://meeting/44"}));
  second.waitForFinished();
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
}

// A Brevora that was killed leaves its lock file and its socket behind: the next start takes the
// lock over and listens, instead of handing its links to nobody and leaving.
TEST(InstanceGuardTest, ALockLeftByAKilledBrevoraIsTakenOver) {
  QTemporaryDir home;
  auto environment = QProcessEnvironment::systemEnvironment();
  // The child gets directories of its own, each named after its variable, so it can't run into a
  // lock held in this process's runtime directory.
  for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    environment.insert(variable, home.filePath(variable));
  ASSERT_TRUE(QDir().mkpath(home.filePath("XDG_RUNTIME_DIR")));
  // The XDG base directory specification wants the runtime directory to be accessible to its owner
  // alone (mode 0700).
  QFile::setPermissions(home.filePath("XDG_RUNTIME_DIR"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString runtime = home.filePath("XDG_RUNTIME_DIR") + '/' + shell::kIdentifier;

  QProcess killed;
  killed.setProcessEnvironment(environment);
  killed.start(BREVORA_EXECUTABLE, {});
  // The socket file shows that the child has got as far as listening. It is a full application
  // start, hence up to 60 seconds.
  ASSERT_TRUE(wait_until([&] { return QFile::exists(runtime + "/instance.sock"); }, 60000));
  ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
  // SIGKILL can't be caught, so the child had no chance to tidy up. It must be gone before the
  // next guard tries the lock.
  ASSERT_TRUE(killed.waitForFinished());
  // Without the leftover lock file the takeover below would prove nothing.
  ASSERT_TRUE(QFile::exists(runtime + "/instance.lock"));

  shell::InstanceGuard next(runtime);
  const auto acquired = next.acquire({});
  ASSERT_TRUE(acquired.has_value()) << acquired.error();
  // Two separate answers: has_value() says that acquiring met no error, the value itself that this
  // guard now holds the lock.
  EXPECT_TRUE(*acquired);
  QLocalSocket socket;
  // A socket file left by a dead process refuses connections, so a successful one proves that the
  // new guard listens. No event loop is needed for it: the kernel completes the connection on a
  // listening local socket.
  socket.connectToServer(runtime + "/instance.sock");
  EXPECT_TRUE(socket.waitForConnected(5000)) << socket.errorString().toStdString();
}

}  // namespace
