/*
 * Turns one channel's 16-bit samples into FLAC frames on disk and tells readers how far they may
 * read. write() pads gaps and passes samples through encode() to libFLAC, which gathers a block
 * and then calls on_write, where the bytes reach the descriptor and the new bound goes into the
 * shared SpoolProgress. Errors travel back the same way: on_write leaves its reason in
 * write_error_, the encoder call returns false, and fail() latches failed_. Only SpoolProgress
 * locks, so calls on one writer must not overlap.
 */
#include "spool_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "meeting_capture/spool.h"

namespace meeting_capture::detail {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint32_t kCompressionLevel = 5;  // FLAC's default: 4096-sample frames
// Caps the silence buffer: an hour's gap is 57.6 million samples, yet takes one buffer of 16000.
constexpr std::size_t kSilenceStep = 16000;

// A write past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process: for a capture it has to
// be a failed write like a full disk.
void ignore_file_size_signal() {
  static std::once_flag once;
  // The disposition holds for the whole process; with it ignored, write() returns EFBIG, which
  // on_write reports like other errors.
  std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

Result<std::unique_ptr<SpoolWriter>> SpoolWriter::create(const std::filesystem::path& file, Channel channel) {
  ignore_file_size_signal();
  const auto folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories leaves an existing folder's mode alone, hence the separate chmod.
  if (ec || ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(CaptureError::audio_device("cannot create the spool folder " + folder.string() + ": " +
                                                      (ec ? ec.message() : errno_text(errno))));
  const auto create_file = [](const std::filesystem::path& path, int flags) -> Result<int> {
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(CaptureError::audio_device("cannot create " + path.string() + ": " + errno_text(errno)));
    ::fchmod(fd, 0600);  // an existing file keeps its mode through O_CREAT
    return fd;
  };
  const auto fd = create_file(file, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  const auto lines_fd = create_file(spool_lines_file(file), O_WRONLY | O_APPEND);
  if (!lines_fd) {
    ::close(*fd);
    return std::unexpected(lines_fd.error());
  }
  // From here the writer owns both descriptors, and its destructor closes them on the error
  // returns below.
  std::unique_ptr<SpoolWriter> writer(new SpoolWriter(file, channel, *fd, *lines_fd));
  auto* encoder = writer->encoder_.get();
  if (!encoder || !FLAC__stream_encoder_set_channels(encoder, 1) ||
      !FLAC__stream_encoder_set_bits_per_sample(encoder, 16) || !FLAC__stream_encoder_set_sample_rate(encoder, kRate) ||
      !FLAC__stream_encoder_set_compression_level(encoder, kCompressionLevel))
    return std::unexpected(CaptureError::audio_device("cannot set up the FLAC encoder for " + file.string()));
  // The encoder keeps this raw pointer for its callbacks, so the writer has to stay at one
  // address. The stream header is written during this call, so on_write can already fail here.
  const auto status = FLAC__stream_encoder_init_stream(encoder, &SpoolWriter::on_write, &SpoolWriter::on_seek,
                                                       &SpoolWriter::on_tell, nullptr, writer.get());
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return std::unexpected(CaptureError::audio_device("cannot start " + file.string() + ": " +
                                                      (writer->write_error_.empty()
                                                           ? std::string(FLAC__StreamEncoderInitStatusString[status])
                                                           : writer->write_error_)));
  return writer;
}

SpoolWriter::SpoolWriter(std::filesystem::path file, Channel channel, int fd, int lines_fd)
    : file_(std::move(file)), channel_(channel), fd_(fd), lines_fd_(lines_fd), encoder_(FLAC__stream_encoder_new()) {}

SpoolWriter::~SpoolWriter() {
  finish();
  // Deleted by hand while the descriptors are open and progress_ and write_error_ still exist:
  // both are declared after encoder_ and would otherwise be destroyed before it.
  encoder_.reset();
  ::close(fd_);
  ::close(lines_fd_);
}

// After a failure end_sample_ still advances, so the time line stays right though nothing more is
// stored; after finish() it stands still.
void SpoolWriter::write(std::uint64_t at_sample, std::span<const std::int16_t> samples, bool starts_line) {
  if (finished_) return;
  // Has to come before the padding, which moves end_sample_ past the point where the old line
  // ended.
  if (starts_line || !line_open_) record_line(at_sample);
  if (at_sample > end_sample_) {
    // A gap of 40000 samples is encoded as 16000, 16000 and 8000.
    const std::vector<std::int32_t> silence(static_cast<std::size_t>(std::min<std::uint64_t>(at_sample - end_sample_, kSilenceStep)), 0);
    while (end_sample_ < at_sample) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(at_sample - end_sample_, silence.size()));
      encode(std::span(silence).first(n));
      end_sample_ += n;
    }
  }
  // libFLAC takes 32-bit integers whatever the sample width.
  const std::vector<std::int32_t> widened(samples.begin(), samples.end());
  encode(widened);
  end_sample_ += samples.size();
}

void SpoolWriter::record_line(std::uint64_t start) {
  // One write per break: a kill leaves whole records, or a last one the reader leaves out.
  std::string records = line_open_ ? "to " + std::to_string(end_sample_) + "\n" : std::string();
  // A line that ended at 48000 with the next starting at 64000 gives "to 48000" and "from 64000".
  // The last line never gets a "to"; read_spool_lines leaves its end at UINT64_MAX.
  records += "from " + std::to_string(start) + "\n";
  line_open_ = true;
  if (failed_) return;
  ssize_t n;
  do n = ::write(lines_fd_, records.data(), records.size());
  while (n < 0 && errno == EINTR);
  // A short write is not continued but counts as failure, and that stops the audio file too, as
  // encode() checks the same flag.
  if (n != static_cast<ssize_t>(records.size()))
    fail("its lines file " + spool_lines_file(file_).string() + ": " + (n < 0 ? errno_text(errno) : "written in part"));
}

void SpoolWriter::encode(std::span<const std::int32_t> samples) {
  if (failed_ || samples.empty()) return;
  if (!FLAC__stream_encoder_process_interleaved(encoder_.get(), samples.data(), static_cast<uint32_t>(samples.size())))
    fail(write_error_.empty() ? FLAC__stream_encoder_get_resolved_state_string(encoder_.get()) : write_error_);
}

void SpoolWriter::finish() {
  if (std::exchange(finished_, true)) return;
  if (!failed_ && !FLAC__stream_encoder_finish(encoder_.get()))
    fail(write_error_.empty() ? FLAC__stream_encoder_get_resolved_state_string(encoder_.get()) : write_error_);
  // Comes after the encoder has flushed, so a reader woken by it finds the last frame within the
  // bound.
  progress_->ended();
}

void SpoolWriter::fail(const std::string& why) {
  // Only the first reason is printed; later ones are mostly its consequences.
  if (std::exchange(failed_, true)) return;
  std::fprintf(stderr, "[spool] %s: writing %s failed: %s; the audio after %.1f s is kept in memory only\n",
               std::string(log_name(channel_)).c_str(), file_.c_str(), why.c_str(),
               static_cast<double>(written_samples_) / kRate);
  progress_->ended();
}

FLAC__StreamEncoderWriteStatus SpoolWriter::on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                     size_t bytes, uint32_t samples, uint32_t, void* self) {
  auto& writer = *static_cast<SpoolWriter*>(self);
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = ::write(writer.fd_, buffer + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes counts as an error, or the loop could spin forever. The bound has not moved yet,
    // so readers don't see the partial frame.
    if (n <= 0) {
      writer.write_error_ = n < 0 ? errno_text(errno) : "nothing written";
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  const off_t end = ::lseek(writer.fd_, 0, SEEK_CUR);
  // The header's totals are rewritten in place at the end: only growth moves the readers' bound.
  if (end > 0 && static_cast<std::uint64_t>(end) > writer.written_bytes_) {
    writer.written_bytes_ = static_cast<std::uint64_t>(end);
    // Zero for the stream header, so only audio is counted.
    writer.written_samples_ += samples;
    writer.progress_->wrote(writer.written_bytes_, writer.written_samples_);
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// libFLAC seeks back on finishing to fill in the header's totals.
FLAC__StreamEncoderSeekStatus SpoolWriter::on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* self) {
  const auto& writer = *static_cast<SpoolWriter*>(self);
  return ::lseek(writer.fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
                                                                        : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus SpoolWriter::on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* self) {
  const auto& writer = *static_cast<SpoolWriter*>(self);
  const off_t at = ::lseek(writer.fd_, 0, SEEK_CUR);
  if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  *offset = static_cast<FLAC__uint64>(at);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace meeting_capture::detail
