#include "shell/desktop/browsing_data.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <QTimer>
#include <QVariant>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "shell/shell.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

// Qt 6.4 offers no call for an origin's storage; a page of that origin clears it itself.
constexpr const char* kClearStorageScript = R"(<!doctype html><script>
(async () => {
  const quietly = async (f) => { try { await f(); } catch (e) {} };
  await quietly(() => localStorage.clear());
  await quietly(() => sessionStorage.clear());
  await quietly(async () => {
    for (const db of await indexedDB.databases()) {
      await new Promise((done) => { const r = indexedDB.deleteDatabase(db.name); r.onsuccess = r.onerror = r.onblocked = done; });
    }
  });
  await quietly(async () => { for (const key of await caches.keys()) await caches.delete(key); });
  await quietly(async () => {
    for (const registration of await navigator.serviceWorker.getRegistrations()) await registration.unregister();
  });
  document.title = "cleared";
})();
</script>)";

constexpr int kTimeoutMs = 10000;

}  // namespace

void clear_browsing_data(Shell& shell, std::function<void()> done) {
  auto* profile = shell.profile();
  profile->cookieStore()->deleteAllCookies();
  profile->clearHttpCache();
  profile->clearAllVisitedLinks();

  auto* cleaner = new QWebEnginePage(profile, &shell);
  // Done once the cleaner and every open page of the origin have said so, or at the time-out; a
  // word after that finds nothing.
  struct Pending {
    std::function<void()> done;
    int words = 1;  // the cleaner's
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(done)});
  const auto finish = [cleaner, pending] {
    if (!pending->done) return;
    auto callback = std::exchange(pending->done, nullptr);
    cleaner->deleteLater();
    callback();
  };
  const auto one_word = [pending, finish] {
    if (--pending->words == 0) finish();
  };
  // Each open page of the origin empties its own storage: its renderer keeps the origin's local
  // storage in a cache of its own, which the cleaner's clear reaches only later, and the login
  // page loaded there next read what that cache still held. Session storage belongs to each page.
  for (auto* window : shell.windows()) {
    if (origin_of(window->page()->url()) != shell.origin()) continue;
    ++pending->words;
    window->page()->runJavaScript(QStringLiteral("localStorage.clear(); sessionStorage.clear(); true"),
                                  [one_word](const QVariant&) { one_word(); });
  }
  QObject::connect(cleaner, &QWebEnginePage::titleChanged, cleaner, [one_word](const QString& title) {
    if (title == "cleared") one_word();
  });
  QTimer::singleShot(kTimeoutMs, cleaner, [pending, finish] {
    if (!pending->done) return;
    std::fprintf(stderr, "[logout] clearing the stored data was not confirmed within %d s; going on\n", kTimeoutMs / 1000);
    finish();
  });
  cleaner->setHtml(QString::fromUtf8(kClearStorageScript), QUrl(shell.origin() + "/"));
}

}  // namespace shell
