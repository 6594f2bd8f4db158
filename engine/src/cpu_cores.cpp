/*
 * Counts the CPUs the scheduler lets this process use and, from the topology files, the distinct
 * cores behind them. Both counts start from the affinity mask.
 */
#include "cpu_cores.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace meeting_capture::detail {
namespace {

bool read_number(const std::filesystem::path& path, int& value) {
  std::ifstream file(path);
  return static_cast<bool>(file >> value);
}

std::optional<cpu_set_t> affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, for one, when the kernel's mask is larger than cpu_set_t; callers then use the hardware
  // count.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  return set;
}

}  // namespace

int usable_cpus() {
  if (const auto set = affinity()) return std::max(1, CPU_COUNT(&*set));
  // hardware_concurrency may return 0 when the count is unknown.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int physical_cores(const std::filesystem::path& cpu_dir) {
  const auto set = affinity();
  if (!set) return usable_cpus();
  std::set<std::pair<int, int>> cores;  // (package, core)
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &*set)) continue;
    const auto topology = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    int package = 0, core = 0;
    if (!read_number(topology / "physical_package_id", package) || !read_number(topology / "core_id", core))
      return usable_cpus();
    // Core ids repeat across packages, hence the pair: two threads on (0, 3) count once, while (1,
    // 3) is another core.
    cores.emplace(package, core);
  }
  return cores.empty() ? usable_cpus() : static_cast<int>(cores.size());
}

}  // namespace meeting_capture::detail
