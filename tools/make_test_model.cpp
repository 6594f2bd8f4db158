// make_test_model KIND OUTPUT: a model file with random weights, KIND one of --tiny and
// --large-v3-turbo (Whisper), --parakeet-tiny and --parakeet-v3 (Parakeet TDT).
#include <cstdio>
#include <string>

#include "parakeet_test_model.h"
#include "whisper_test_model.h"

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[1] : "";
  std::string error;
  if (kind == "--tiny" || kind == "--large-v3-turbo") {
    error = test_model::write(argv[2], kind == "--tiny" ? test_model::tiny() : test_model::large_v3_turbo());
  } else if (kind == "--parakeet-tiny" || kind == "--parakeet-v3") {
    error = test_model::write_parakeet(argv[2], kind == "--parakeet-tiny" ? test_model::parakeet_tiny()
                                                                          : test_model::parakeet_v3());
  } else {
    std::fprintf(stderr, "usage: %s --tiny|--large-v3-turbo|--parakeet-tiny|--parakeet-v3 OUTPUT\n", argv[0]);
    return 2;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "make_test_model: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
