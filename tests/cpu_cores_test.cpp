// Physical cores from a CPU topology laid out like /sys/devices/system/cpu, over the CPUs this
// process may use.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "cpu_cores.h"

namespace fs = std::filesystem;
namespace mcd = meeting_capture::detail;

// Writes a made-up topology for the CPUs in this process's affinity mask, under their real
// numbers, so the expected counts scale with n.
TEST(CpuCores, PhysicalCoresFromTheTopology) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  const int n = static_cast<int>(cpus.size());
  ASSERT_EQ(mcd::usable_cpus(), n);

  struct Case {
    const char* name;
    std::function<std::pair<int, int>(int index)> package_and_core;  // of the index-th usable CPU
    int expected;
    bool complete = true;
  };
  // Distinct pairs count: five CPUs with i / 2 give cores 0, 0, 1, 1, 2, so three, hence the
  // rounding up; four CPUs on two packages give four pairs from core numbers 0 and 1.
  const Case cases[] = {
      {"a core per CPU", [](int i) { return std::pair{0, i}; }, n},
      {"two hyper-threads per core", [](int i) { return std::pair{0, i / 2}; }, (n + 1) / 2},
      {"the same core numbers on two packages", [](int i) { return std::pair{i % 2, i / 2}; }, n},
      {"unreadable topology", [](int i) { return std::pair{0, i / 2}; }, n, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::temp_directory_path() / ("brevora-cpus-" + std::to_string(::getpid()));
    for (int i = 0; i < n; ++i) {
      const fs::path topology = root / ("cpu" + std::to_string(cpus[i])) / "topology";
      fs::create_directories(topology);
      const auto [package, core] = c.package_and_core(i);
      std::ofstream(topology / "physical_package_id") << package << "\n";
      // One missing core_id, the last CPU's, must be enough to make the result n.
      if (c.complete || i + 1 < n) std::ofstream(topology / "core_id") << core << "\n";
    }
    EXPECT_EQ(mcd::physical_cores(root), c.expected);
    // Every case reuses this path; a core_id left behind would complete the unreadable case.
    fs::remove_all(root);
  }
  // The machine's own topology varies, so only bounds can be checked.
  EXPECT_GE(mcd::physical_cores(), 1);
  EXPECT_LE(mcd::physical_cores(), n);
}
