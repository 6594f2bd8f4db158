// make_test_model --tiny|--large-v3-turbo OUTPUT: a Whisper model file with random weights.
#include <cstdio>
#include <string>

#include "whisper_test_model.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--tiny" && std::string(argv[1]) != "--large-v3-turbo")) {
    std::fprintf(stderr, "usage: %s --tiny|--large-v3-turbo OUTPUT\n", argv[0]);
    return 2;
  }
  const auto dims = std::string(argv[1]) == "--tiny" ? test_model::tiny() : test_model::large_v3_turbo();
  if (const auto error = test_model::write(argv[2], dims); !error.empty()) {
    std::fprintf(stderr, "make_test_model: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
