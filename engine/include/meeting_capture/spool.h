// A capture's audio on disk as it comes: per channel, the 16-bit samples the segmenter heard, at
// 16 kHz on the capture's time line (a gap in the audio is silence), in a FLAC file any player
// opens. A segment's startMs and endMs point into its channel's file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "meeting_capture/types.h"

namespace meeting_capture {

namespace detail {
class SpoolProgress;
}

// A channel's file in a capture's spool folder: "me.flac" or "others.flac".
std::filesystem::path spool_file(const std::filesystem::path& spool_folder, Channel channel);

// Reads a spool file back, front to back. A file cut off inside a frame (the writer was killed)
// ends with its last whole frame.
class SpoolReader {
 public:
  // With `progress`, the file is still being written: reads wait for its frames and never look
  // past the last whole one.
  static Result<SpoolReader> open(const std::filesystem::path& file,
                                  std::shared_ptr<const detail::SpoolProgress> progress = nullptr);
  SpoolReader(SpoolReader&&) noexcept;
  SpoolReader& operator=(SpoolReader&&) noexcept;
  ~SpoolReader();

  // The samples [from, from + count) of the time line as the segmenter heard them; fewer where the
  // file ends before. Reading on from the last read is cheap; reading back starts the file over.
  Result<std::vector<float>> read(std::uint64_t from, std::size_t count);

 private:
  struct Decoder;
  explicit SpoolReader(std::unique_ptr<Decoder> decoder);
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace meeting_capture
