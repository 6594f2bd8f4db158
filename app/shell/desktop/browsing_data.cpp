#include "shell/desktop/browsing_data.h"

#include <QTimer>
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
  // Session storage belongs to each open page.
  for (auto* window : shell.windows())
    if (origin_of(window->page()->url()) == shell.origin()) window->page()->runJavaScript("sessionStorage.clear();");

  auto* cleaner = new QWebEnginePage(profile, &shell);
  // Whichever comes first, the page's word or the time-out, finishes; the other finds nothing.
  auto pending = std::make_shared<std::function<void()>>(std::move(done));
  const auto finish = [cleaner, pending] {
    if (!*pending) return;
    auto callback = std::exchange(*pending, nullptr);
    cleaner->deleteLater();
    callback();
  };
  QObject::connect(cleaner, &QWebEnginePage::titleChanged, cleaner, [finish](const QString& title) {
    if (title == "cleared") finish();
  });
  QTimer::singleShot(kTimeoutMs, cleaner, finish);
  cleaner->setHtml(QString::fromUtf8(kClearStorageScript), QUrl(shell.origin() + "/"));
}

}  // namespace shell
