/*
 * Downloads a model into a temporary file beside its final name and renames it once the body is
 * complete and its SHA-256 matches the expected digest, if one is given. ensure_model_downloaded
 * sets up a libcurl handle whose write callback passes each chunk to one Transfer, which opens the
 * file on the first chunk, then writes, hashes and counts the bytes. A callback can only tell
 * libcurl to stop, so Transfer keeps the detailed error for the caller to read after the transfer.
 * finish() comes once, after the last chunk, and before the rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "meeting_capture/model.h"

namespace meeting_capture {
namespace {

constexpr std::size_t kBufferBytes = 65536;
constexpr std::uint64_t kMinStep = 65536;
constexpr std::uint64_t kStepWithoutLength = 250000;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  // Closing reports no error of its own: nothing is forced to disk.
  void close() {
    // The reset to -1 lets finish() close early and the destructor run later without closing a
    // descriptor number that has since been reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string system_error(int error) { return std::strerror(error); }

// One download in flight: the temporary file, the running digest and the progress throttle.
class Transfer {
 public:
  Transfer(CURL* curl, const std::filesystem::path& part_path, const ProgressCallback& on_progress)
      : curl_(curl), part_path_(part_path), on_progress_(on_progress), digest_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  // Headers are in: report Started and open the temporary file.
  bool begin() {
    // Set before anything can fail, so that receive() never begins twice.
    started_ = true;
    curl_off_t length = -1;
    // libcurl gives -1 for an unknown length, which leaves total_ empty; 0 counts as a known
    // length.
    if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total_ = static_cast<std::uint64_t>(length);
    on_progress_(DownloadProgress{DownloadProgress::Started{total_}});

    // O_TRUNC drops what an earlier attempt left, so the file starts at byte zero like the new
    // digest.
    file_ = std::make_unique<FileDescriptor>(::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file_->get() < 0) {
      failure_ = CaptureError::model_download("could not create " + quote_path(part_path_) + ": " + system_error(errno));
      return false;
    }
    // With a known length, a report comes about every half percent but no closer than kMinStep:
    // 100,000,000 bytes give a step of 500,000, while 1,000,000 bytes would give 5,000 and are
    // raised to 65,536.
    step_ = total_ ? std::max(*total_ / 200, kMinStep) : kStepWithoutLength;
    return true;
  }

  bool receive(const char* data, std::size_t size) {
    if (!started_ && !begin()) return false;
    // write() may take less than it was offered: if it takes 10,000 of 16,384 bytes, the next
    // round offers the remaining 6,384. An interrupted call is simply repeated.
    for (std::size_t written = 0; written < size;) {
      const ssize_t n = ::write(file_->get(), data + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = CaptureError::model_download("write failed: " + (n == 0 ? std::string("wrote no bytes") : system_error(errno)));
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    EVP_DigestUpdate(digest_.get(), data, size);
    received_ += size;
    // Checked once per chunk and counted from the last report, so the gap between reports can
    // exceed the step by part of a chunk.
    if (received_ - last_reported_ >= step_) {
      on_progress_(DownloadProgress{DownloadProgress::Progress{received_, total_}});
      last_reported_ = received_;
    }
    return true;
  }

  // The body is complete: final report, close, verify.
  std::string finish() {
    // Sent regardless of the step, since the last bytes seldom fill one; the listener thus sees
    // the full count.
    on_progress_(DownloadProgress{DownloadProgress::Progress{received_, total_}});
    file_->close();
    on_progress_(DownloadProgress{DownloadProgress::Verifying{}});
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // This ends the digest context, so finish() cannot be called again. SHA-256 yields 32 bytes,
    // hence 64 hex digits.
    EVP_DigestFinal_ex(digest_.get(), bytes, &length);
    return to_hex(std::span<const std::uint8_t>(bytes, length));
  }

  bool started() const { return started_; }
  const std::optional<CaptureError>& failure() const { return failure_; }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->receive(data, size * count) ? size * count : 0;  // 0 aborts the transfer
  }

 private:
  CURL* curl_;
  // The path and the callback are references, so both must outlive the transfer.
  const std::filesystem::path& part_path_;
  const ProgressCallback& on_progress_;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_;
  std::unique_ptr<FileDescriptor> file_;
  std::optional<std::uint64_t> total_;
  std::uint64_t step_ = kStepWithoutLength;
  std::uint64_t received_ = 0;
  std::uint64_t last_reported_ = 0;
  bool started_ = false;
  std::optional<CaptureError> failure_;
};

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, with leading zeros kept: 0x0a becomes "0a".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string quote_path(const std::filesystem::path& path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control characters
  // and pass through unchanged.
  for (unsigned char c : path.native()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kDigits[c >> 4];
          out += kDigits[c & 0x0f];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<std::filesystem::path> ensure_model_downloaded(const ModelSpec& spec, const std::filesystem::path& directory,
                                                      const ProgressCallback& on_progress,
                                                      const DownloadOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(CaptureError::model_download("could not create " + quote_path(directory) + ": " + ec.message()));

  const std::filesystem::path final_path = directory / spec.file_name;
  if (std::filesystem::exists(final_path, ec)) {
    on_progress(DownloadProgress{DownloadProgress::AlreadyPresent{}});
    return final_path;
  }
  std::filesystem::path part_path = final_path;
  // "model.bin" becomes "model.part" in the same directory, which keeps the later rename within
  // one file system.
  part_path.replace_extension("part");

  global_curl_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(CaptureError::model_download("GET " + spec.url + " failed: could not set up the HTTP client"));

  Transfer transfer(curl.get(), part_path, on_progress);
  // Starts out empty, so that an empty text after the transfer means libcurl left no details and
  // the general text for the code is used.
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals, which would affect the whole process when downloads run on
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or above fails the transfer; otherwise the server's error page would be saved
  // as the model.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kBufferBytes));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  // No connect or overall limit; only a transfer that goes silent is given up.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  if (!options.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl.get());
  // Checked before the code: after an abort by the callback, libcurl knows only that writing
  // failed, while this holds the actual cause.
  if (transfer.failure()) return std::unexpected(*transfer.failure());
  if (code != CURLE_OK) {
    const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (!transfer.started()) return std::unexpected(CaptureError::model_download("GET " + spec.url + " failed: " + reason));
    return std::unexpected(CaptureError::model_download("read failed: " + reason));
  }
  // An empty body never reaches the write callback.
  if (!transfer.started() && !transfer.begin()) return std::unexpected(*transfer.failure());

  const std::string digest = transfer.finish();
  // Compared as text, so the expected digest must be in lower-case hex, as to_hex writes it.
  if (spec.sha256 && *spec.sha256 != digest) {
    std::filesystem::remove(part_path, ec);
    return std::unexpected(CaptureError::checksum_mismatch(*spec.sha256, digest));
  }
  // The final name appears only here, after the file is closed and checked; Done follows, so a
  // listener can open the model at once.
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) return std::unexpected(CaptureError::model_download("could not finalize " + quote_path(final_path) + ": " + ec.message()));
  on_progress(DownloadProgress{DownloadProgress::Done{digest}});
  return final_path;
}

}  // namespace meeting_capture
