// Clearing everything a profile stores for the web application: cookies, HTTP cache, visited
// links, and the origin's local and session storage, IndexedDB, Cache Storage and service workers.
#pragma once

#include <functional>

namespace shell {

class Shell;

// Calls `done` on the UI thread once every kind is cleared, or after a time-out; a failure of
// one kind does not stop the others.
void clear_browsing_data(Shell& shell, std::function<void()> done);

}  // namespace shell
