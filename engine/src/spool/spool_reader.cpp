#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "meeting_capture/audio/mic.h"
#include "meeting_capture/spool.h"
#include "spool_progress.h"

namespace meeting_capture {

std::filesystem::path spool_file(const std::filesystem::path& spool_folder, Channel channel) {
  return spool_folder / (std::string(json_name(channel)) + ".flac");
}

struct SpoolReader::Decoder {
  std::filesystem::path file;
  int fd = -1;
  std::shared_ptr<const detail::SpoolProgress> progress;
  struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
  };
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> flac{FLAC__stream_decoder_new()};
  std::uint64_t offset = 0;          // the next byte to read
  std::deque<std::int16_t> decoded;  // from `decoded_from` on
  std::uint64_t decoded_from = 0;
  bool ended = false;  // no frame follows: the file's end, or a torn or damaged frame

  ~Decoder() {
    flac.reset();
    if (fd >= 0) ::close(fd);
  }

  Result<void> start() {
    if (FLAC__stream_decoder_init_stream(flac.get(), &on_read, nullptr, nullptr, nullptr, nullptr, &on_write, nullptr,
                                         &on_error, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return std::unexpected(CaptureError::audio_device("cannot read " + file.string()));
    if (!FLAC__stream_decoder_process_until_end_of_metadata(flac.get()))
      return std::unexpected(CaptureError::audio_device(file.string() + ": not a FLAC file"));
    return {};
  }

  Result<void> restart() {
    FLAC__stream_decoder_finish(flac.get());
    offset = 0;
    decoded.clear();
    decoded_from = 0;
    ended = false;
    return start();
  }

  std::uint64_t decoded_end() const { return decoded_from + decoded.size(); }

  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                               void* self) {
    auto& d = *static_cast<Decoder*>(self);
    std::size_t wanted = *bytes;
    if (d.progress) {
      // A file being written: only its whole frames, and more of them as they come.
      const std::uint64_t on_disk = d.progress->wait_beyond(d.offset);
      wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, on_disk - std::min(on_disk, d.offset)));
    }
    ssize_t n = 0;
    if (wanted > 0) {
      do n = ::pread(d.fd, buffer, wanted, static_cast<off_t>(d.offset));
      while (n < 0 && errno == EINTR);
    }
    if (n < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = static_cast<size_t>(n);
    d.offset += static_cast<std::uint64_t>(n);
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const channels[], void* self) {
    auto& d = *static_cast<Decoder*>(self);
    if (frame->header.channels != 1 || frame->header.bits_per_sample != 16) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    for (std::uint32_t i = 0; i < frame->header.blocksize; ++i)
      d.decoded.push_back(static_cast<std::int16_t>(channels[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // A frame that does not decode ends the file there: what follows a torn frame is no audio.
  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    static_cast<Decoder*>(self)->ended = true;
  }

  // Decodes on until `until` or the file's end.
  void decode_to(std::uint64_t until) {
    while (!ended && decoded_end() < until) {
      const bool ok = FLAC__stream_decoder_process_single(flac.get());
      const auto state = FLAC__stream_decoder_get_state(flac.get());
      if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) ended = true;
    }
  }
};

SpoolReader::SpoolReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
SpoolReader::SpoolReader(SpoolReader&&) noexcept = default;
SpoolReader& SpoolReader::operator=(SpoolReader&&) noexcept = default;
SpoolReader::~SpoolReader() = default;

Result<SpoolReader> SpoolReader::open(const std::filesystem::path& file,
                                      std::shared_ptr<const detail::SpoolProgress> progress) {
  auto decoder = std::make_unique<Decoder>();
  decoder->file = file;
  decoder->progress = std::move(progress);
  decoder->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (decoder->fd < 0)
    return std::unexpected(CaptureError::audio_device("cannot open " + file.string() + ": " + std::strerror(errno)));
  if (!decoder->flac) return std::unexpected(CaptureError::audio_device("cannot read " + file.string()));
  if (auto started = decoder->start(); !started) return std::unexpected(started.error());
  return SpoolReader(std::move(decoder));
}

Result<std::vector<float>> SpoolReader::read(std::uint64_t from, std::size_t count) {
  auto& d = *decoder_;
  if (from < d.decoded_from)
    if (auto restarted = d.restart(); !restarted) return std::unexpected(restarted.error());
  d.decode_to(from + count);
  // What lies before `from` is not read again, as reads go on.
  const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(from - d.decoded_from, d.decoded.size()));
  d.decoded.erase(d.decoded.begin(), d.decoded.begin() + static_cast<std::ptrdiff_t>(drop));
  d.decoded_from += drop;
  const auto available = static_cast<std::size_t>(
      std::min<std::uint64_t>(count, d.decoded_from == from ? d.decoded.size() : 0));
  std::vector<float> samples(available);
  std::transform(d.decoded.begin(), d.decoded.begin() + static_cast<std::ptrdiff_t>(available), samples.begin(),
                 convert_i16);
  return samples;
}

}  // namespace meeting_capture
