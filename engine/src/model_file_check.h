// A structural check of a Whisper model file before whisper.cpp reads it.
#pragma once

#include <string>

namespace meeting_capture::detail {

// True when the file holds a complete header, mel filters, vocabulary and at least one tensor,
// and ends exactly after the last tensor's data. whisper.cpp itself accepts a file that ends
// after the vocabulary (as an "empty model") and reads past the end of a header-only file.
bool is_complete_whisper_model_file(const std::string& path);

}  // namespace meeting_capture::detail
