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

// One stretch of a channel's audio without a break, in samples of its spool file: a break (a
// device switch, a frozen audio server) ends one and begins the next, after silence in the file.
struct SpoolLine {
  std::uint64_t start = 0;
  std::uint64_t end = UINT64_MAX;  // the file's end
  bool operator==(const SpoolLine&) const = default;
};

// Beside each spool file, its lines as they began and ended ("me.lines": "from N" and "to N", one
// a line), so that the audio heard again breaks where it broke when it was recorded.
std::filesystem::path spool_lines_file(const std::filesystem::path& spool_file);

// A spool file's lines; a file without them (kept before they were written) is one line from its
// first sample to its end. A last record cut off by a kill is left out.
Result<std::vector<SpoolLine>> read_spool_lines(const std::filesystem::path& spool_file);

// Reads a spool file back. A file cut off inside a frame (the writer was killed) ends with its
// last whole frame; a damaged frame inside it is said on standard error and read as silence, so
// every later sample keeps its place. A file that is not 16 kHz mono 16-bit audio is refused.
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
  // file ends before. Reading on from the last read is cheap; a read behind it or far ahead seeks.
  Result<std::vector<float>> read(std::uint64_t from, std::size_t count);

  // How many of the samples read so far were damaged on the disk (given as silence).
  std::uint64_t unreadable_samples() const;

 private:
  struct Decoder;
  explicit SpoolReader(std::unique_ptr<Decoder> decoder);
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace meeting_capture
