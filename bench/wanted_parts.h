// Which parts of a benchmark to run: all of them without arguments, else the ones named.
#pragma once

#include <cstring>

namespace bench {

inline bool wanted_part(int argc, char** argv, const char* part) {
  if (argc == 1) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], part) == 0) return true;
  return false;
}

}  // namespace bench
