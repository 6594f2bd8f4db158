#include "compute_backends.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include <ggml-backend.h>

#include "transcription/whisper_log.h"

namespace meeting_capture::detail {
namespace {

// The modules are installed beside ggml's own shared library (and built beside it in a build
// tree). Only that directory is searched: ggml's default search would also try the working
// directory, where a library anybody put there would be loaded into the application.
std::filesystem::path ggml_library_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ggml_backend_load_all_from_path), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  // The loader's own spelling may be "/usr/bin/../lib/brevora/…" (the run path of the program).
  const auto dir = std::filesystem::path(info.dli_fname).parent_path();
  std::error_code error;
  const auto resolved = std::filesystem::canonical(dir, error);
  return error ? dir : resolved;
}

}  // namespace

bool ensure_compute_backends() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_whisper_log_filter();  // before the modules, whose registration logs
    if (ggml_backend_dev_count() != 0) return;
    const std::filesystem::path dir = ggml_library_dir();
    if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
  });
  return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr;
}

bool has_gpu_device() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

std::string transcribing_device() {
  ggml_backend_dev_t chosen = nullptr;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      chosen = device;
      break;
    }
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU && chosen == nullptr) chosen = device;
  }
  if (chosen == nullptr) return "no device";
  return std::string(ggml_backend_dev_name(chosen)) + " (" + ggml_backend_dev_description(chosen) + ")";
}

}  // namespace meeting_capture::detail
