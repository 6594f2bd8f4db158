// Structural checks of model files before whisper.cpp reads them: its loaders trust every count
// in a file, and a wrong one ends the process.
#pragma once

#include <string>

namespace meeting_capture::detail {

// True when the file holds a complete header, mel filters, vocabulary and at least one tensor,
// and ends exactly after the last tensor's data. whisper.cpp itself accepts a file that ends
// after the vocabulary (as an "empty model") and reads past the end of a header-only file.
bool is_complete_whisper_model_file(const std::string& path);

// The same for a Parakeet TDT model: header, mel filters, window, durations, vocabulary and
// tensors up to the end, with counts that agree with each other.
bool is_complete_parakeet_model_file(const std::string& path);

// True when the file holds a Silero voice detector header of the shape whisper.cpp builds (four
// encoder layers, positive sizes whose weights fit in the file) followed by complete tensors
// up to its end. A Whisper model in its place, or a negative layer count, made whisper.cpp
// allocate from garbage and throw out of the loader.
bool is_complete_silero_model_file(const std::string& path);

}  // namespace meeting_capture::detail
