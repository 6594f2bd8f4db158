// ggml's compute backends: linked in, or loadable modules (the CPU backend picked for this CPU,
// the Vulkan backend where the machine has a driver).
#pragma once

#include <string>

namespace meeting_capture::detail {

// Loads the backend modules once, when none is registered yet; a no-op when they are linked in.
// False when there is no CPU backend, which every model needs (an install without its modules).
bool ensure_compute_backends();

// The error text for a missing CPU backend.
inline constexpr const char kNoCpuBackend[] = "no CPU backend: ggml's modules are missing beside its library";

// Whether ggml offers a GPU (or integrated GPU) device; call after ensure_compute_backends.
bool has_gpu_device();

// The device Whisper transcribes on, as whisper.cpp chooses it with `use_gpu` and device 0: the
// first GPU device, else the CPU; its name and description, for the log.
std::string transcribing_device();

}  // namespace meeting_capture::detail
