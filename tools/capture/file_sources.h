// Sources that play WAV files into a capture instead of the audio server: in real time, or as
// fast as possible with time stamps taken from the sample position (the two files then keep
// within 100 ms of each other, as two devices would).
#pragma once

#include <filesystem>
#include <memory>

#include "meeting_capture/pipeline.h"

namespace capture_tool {

struct FileSourceParams {
  std::filesystem::path me;      // heard as the microphone
  std::filesystem::path others;  // heard as the system output
  bool fast = false;
};

// Each source sends 10 ms blocks from its own thread and releases its sender at the end of the
// file (a missing file gives an error at start).
std::shared_ptr<meeting_capture::SourceFactory> file_sources(FileSourceParams params);

}  // namespace capture_tool
