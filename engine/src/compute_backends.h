// ggml's compute backends: linked in, or (in a package) loadable modules picked for this CPU.
#pragma once

namespace meeting_capture::detail {

// Loads the backend modules once, when none is registered yet; a no-op when they are linked in.
void ensure_compute_backends();

}  // namespace meeting_capture::detail
