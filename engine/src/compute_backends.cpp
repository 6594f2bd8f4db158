#include "compute_backends.h"

#include <mutex>

#include <ggml-backend.h>

namespace meeting_capture::detail {

void ensure_compute_backends() {
  static std::once_flag once;
  // Searches ggml's configured backend directory and the executable's; picks the best CPU variant.
  std::call_once(once, [] {
    if (ggml_backend_dev_count() == 0) ggml_backend_load_all();
  });
}

}  // namespace meeting_capture::detail
