#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string system_error(int error) { return std::strerror(error); }

using Clock = std::chrono::steady_clock;

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

// One download in flight: the temporary file, the running digest and the progress throttle.
class Transfer {
 public:
  Transfer(CURL* curl, const std::filesystem::path& part_path, const ProgressCallback& on_progress)
      : curl_(curl), part_path_(part_path), on_progress_(on_progress), digest_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  // The final response's headers are in: report Started and open the temporary file.
  bool begin() {
    started_ = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total_ = static_cast<std::uint64_t>(length);
    on_progress_(DownloadProgress{DownloadProgress::Started{total_}});

    file_ = std::make_unique<FileDescriptor>(::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file_->get() < 0) {
      failure_ = CaptureError::model_download("could not create " + quote_path(part_path_) + ": " + system_error(errno));
      return false;
    }
    step_ = total_ ? std::max(*total_ / 200, kMinStep) : kStepWithoutLength;
    return true;
  }

  bool receive(const char* data, std::size_t size) {
    last_activity_ = Clock::now();
    if (!started_ && !begin()) return false;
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
    if (received_ - last_reported_ >= step_) {
      on_progress_(DownloadProgress{DownloadProgress::Progress{received_, total_}});
      last_reported_ = received_;
    }
    return true;
  }

  // The body is complete: final report, close, verify.
  std::string finish() {
    on_progress_(DownloadProgress{DownloadProgress::Progress{received_, total_}});
    struct stat written {};
    if (::fstat(file_->get(), &written) == 0) written_file_ = FileIdentity{written.st_dev, written.st_ino};
    file_->close();
    on_progress_(DownloadProgress{DownloadProgress::Verifying{}});
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), bytes, &length);
    return to_hex(std::span<const std::uint8_t>(bytes, length));
  }

  bool started() const { return started_; }
  const std::optional<CaptureError>& failure() const { return failure_; }
  // The temporary file this transfer wrote, as it was when it was closed.
  const std::optional<FileIdentity>& written_file() const { return written_file_; }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->receive(data, size * count) ? size * count : 0;  // 0 aborts the transfer
  }

  // Every header line of every response, redirects included. The blank line ends a block of
  // headers; only the final response's (2xx) starts the download, before its first body byte.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->last_activity_ = Clock::now();
    const std::string_view line(data, size * count);
    if (transfer->started_ || (line != "\r\n" && line != "\n")) return size * count;
    long status = 0;
    curl_easy_getinfo(transfer->curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return size * count;
    return transfer->begin() ? size * count : 0;
  }

  // libcurl calls this at least about once a second, also while nothing arrives; silence is
  // measured here rather than by libcurl's averaged low-speed check.
  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    if (Clock::now() - transfer->last_activity_ < transfer->stall_timeout_) return 0;
    const std::string silence = "no data received for " + std::to_string(transfer->stall_timeout_.count()) + " s";
    transfer->failure_ = CaptureError::model_download(transfer->started_ ? "read failed: " + silence
                                                                         : "GET " + transfer->url_ + " failed: " + silence);
    return 1;  // aborts the transfer
  }

  void watch_stalls(std::chrono::seconds timeout, const std::string& url) {
    stall_timeout_ = timeout;
    url_ = url;
    last_activity_ = Clock::now();
  }

 private:
  CURL* curl_;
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
  std::optional<FileIdentity> written_file_;
  std::chrono::seconds stall_timeout_{60};
  std::string url_;
  Clock::time_point last_activity_ = Clock::now();
};

// Holds the exclusive lock on the target directory: one check-download-rename at a time, across
// threads and processes. The lock goes with the descriptor.
class DirectoryLock {
 public:
  static Result<DirectoryLock> acquire(const std::filesystem::path& directory) {
    auto fd = std::make_unique<FileDescriptor>(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int result = fd->get() < 0 ? -1 : 0;
    while (result == 0 && (result = ::flock(fd->get(), LOCK_EX)) != 0 && errno == EINTR) result = 0;
    if (result != 0)
      return std::unexpected(CaptureError::model_download("could not lock " + quote_path(directory) + ": " + system_error(errno)));
    return DirectoryLock(std::move(fd));
  }

 private:
  explicit DirectoryLock(std::unique_ptr<FileDescriptor> fd) : fd_(std::move(fd)) {}
  std::unique_ptr<FileDescriptor> fd_;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// A download often runs on a thread nobody joins, which may end only after the exiting process
// has cleaned OpenSSL up, too late for the thread's own state to go with it: it goes with the
// download instead.
struct OpensslThreadState {
  OpensslThreadState() = default;
  OpensslThreadState(const OpensslThreadState&) = delete;
  OpensslThreadState& operator=(const OpensslThreadState&) = delete;
  ~OpensslThreadState() { OPENSSL_thread_stop(); }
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
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string quote_path(const std::filesystem::path& path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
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
  const OpensslThreadState released_at_the_end;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(CaptureError::model_download("could not create " + quote_path(directory) + ": " + ec.message()));

  // A file under its final name is whole (it gets it by a rename once verified): no need to wait
  // for the lock while another model downloads.
  const std::filesystem::path final_path = directory / spec.file_name;
  const auto present = [&] {
    if (!std::filesystem::exists(final_path, ec)) return false;
    on_progress(DownloadProgress{DownloadProgress::AlreadyPresent{}});
    return true;
  };
  if (present()) return final_path;
  // Held until the file has its final name: a second caller waits, then finds it present.
  auto lock = DirectoryLock::acquire(directory);
  if (!lock) return std::unexpected(lock.error());
  if (present()) return final_path;
  std::filesystem::path part_path = final_path;
  part_path.replace_extension("part");

  global_curl_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(CaptureError::model_download("GET " + spec.url + " failed: could not set up the HTTP client"));

  Transfer transfer(curl.get(), part_path, on_progress);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kBufferBytes));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  // No connect or overall limit; only a transfer that goes silent is given up.
  transfer.watch_stalls(options.stall_timeout, spec.url);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
  if (!options.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl.get());
  if (transfer.failure()) return std::unexpected(*transfer.failure());
  if (code != CURLE_OK) {
    const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (!transfer.started()) return std::unexpected(CaptureError::model_download("GET " + spec.url + " failed: " + reason));
    return std::unexpected(CaptureError::model_download("read failed: " + reason));
  }
  // A protocol without response headers starts here.
  if (!transfer.started() && !transfer.begin()) return std::unexpected(*transfer.failure());

  const std::string digest = transfer.finish();
  if (spec.sha256 && *spec.sha256 != digest) {
    std::filesystem::remove(part_path, ec);
    return std::unexpected(CaptureError::checksum_mismatch(*spec.sha256, digest));
  }
  // Only the bytes this call wrote and digested may take the final name.
  if (!transfer.written_file() || identity_of(part_path) != transfer.written_file())
    return std::unexpected(CaptureError::model_download("could not finalize " + quote_path(final_path) + ": " +
                                                        quote_path(part_path) + " was replaced during the download"));
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) return std::unexpected(CaptureError::model_download("could not finalize " + quote_path(final_path) + ": " + ec.message()));
  on_progress(DownloadProgress{DownloadProgress::Done{digest}});
  return final_path;
}

}  // namespace meeting_capture
