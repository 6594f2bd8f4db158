// Writes one channel's audio to its spool file as it comes: 16 kHz mono 16-bit FLAC, each frame
// (256 ms) handed to the kernel as soon as it is encoded, so a killed process loses at most the
// frame under way. The file is private to the user (0600 in a 0700 folder).
//
// A failed write (a full disk, a file size limit) is said once on standard error and ends the
// file where its last whole frame is; the capture goes on without it.
//
// Beside it, the lines file: where the channel's time line broke, so that the audio heard again
// breaks at the same samples.
#pragma once

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "meeting_capture/types.h"
#include "spool_progress.h"

namespace meeting_capture::detail {

class SpoolWriter {
 public:
  static Result<std::unique_ptr<SpoolWriter>> create(const std::filesystem::path& file, Channel channel);
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // The channel's samples from `at_sample` of its time line on; silence fills the time between the
  // end so far and there. `at_sample` is never before the end so far. `starts_line`: the audio
  // broke off before them (the first samples always start one); the lines file says so.
  void write(std::uint64_t at_sample, std::span<const std::int16_t> samples, bool starts_line = false);
  // Writes the last frame and the header's totals. Writes after it are ignored.
  void finish();

  // The channel's time line so far, on the disk or not.
  std::uint64_t end_sample() const { return end_sample_; }
  bool failed() const { return failed_; }
  const std::filesystem::path& file() const { return file_; }
  std::shared_ptr<const SpoolProgress> progress() const { return progress_; }

 private:
  SpoolWriter(std::filesystem::path file, Channel channel, int fd, int lines_fd);
  void encode(std::span<const std::int32_t> samples);
  void record_line(std::uint64_t start);
  void fail(const std::string& why);

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                 uint32_t samples, uint32_t current_frame, void* self);
  static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* self);
  static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* self);

  std::filesystem::path file_;
  Channel channel_;
  int fd_ = -1;
  int lines_fd_ = -1;
  bool line_open_ = false;
  struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
  };
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder_;
  std::shared_ptr<SpoolProgress> progress_ = std::make_shared<SpoolProgress>();
  std::uint64_t end_sample_ = 0;
  std::uint64_t written_bytes_ = 0;    // the end of the last whole frame
  std::uint64_t written_samples_ = 0;  // in the frames on the disk
  bool failed_ = false;
  bool finished_ = false;
  std::string write_error_;  // why the last write failed
};

}  // namespace meeting_capture::detail
