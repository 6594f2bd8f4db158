// How many CPUs this process may run on, and how many physical cores they belong to.
#pragma once

#include <filesystem>

namespace meeting_capture::detail {

// CPUs in the process's affinity mask (at least 1).
int usable_cpus();

// Distinct physical cores among the usable CPUs (hyper-threads of one core count once), from the
// topology under `cpu_dir`; the usable CPUs where it cannot be read.
int physical_cores(const std::filesystem::path& cpu_dir = "/sys/devices/system/cpu");

}  // namespace meeting_capture::detail
