// The record of the current or last capture on disk, so that a crash loses none of what the page
// was sent: one JSON object per line, each flushed to the disk before the page sees its segment.
//
//   {"type":"capture","channelId":"abc","startedAt":"2026-12-17T19:46:41.123Z","audio":"20261217T194641.123Z"}
//   {"type":"segment","segment":{"channel":"me","startMs":0,"endMs":3500,"text":"..."}}
//   {"type":"end","elapsedMs":61000}          only when the capture ended cleanly
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting_capture/types.h"

namespace app {

namespace mc = meeting_capture;

inline constexpr const char* kJournalFileName = "capture-journal.jsonl";
// The same journal, linked into the capture's audio folder when it begins: it stays there, beside
// the audio, while the page is still owed the capture's complete transcript, whatever starts after.
inline constexpr const char* kFolderJournalName = "journal.jsonl";

// A capture read back from a journal that has no end line.
struct JournaledCapture {
  std::optional<std::string> channel_id;
  std::string started_at;  // as written, for the log
  std::string audio;       // the capture's spool folder in the audio folder; empty: none
  std::vector<mc::TranscriptSegment> segments;
  bool ended = false;  // the journal has its end line

  // The time up to the end of the last segment.
  std::uint64_t elapsed_ms() const;
};

class CaptureJournal {
 public:
  // Puts the written lines on the disk (fdatasync unless a test slows it down); 0 or -1 with errno.
  using Flush = std::function<int(int fd)>;

  // Keeps nothing: every write is a no-op and nothing is restored.
  CaptureJournal() = default;
  explicit CaptureJournal(std::filesystem::path file, Flush flush = {});
  ~CaptureJournal();
  CaptureJournal(const CaptureJournal&) = delete;
  CaptureJournal& operator=(const CaptureJournal&) = delete;

  // The journal's lock. The capture service changes the record's segments only while holding
  // it (and takes the capture lock inside it), so the journal, the record and the page see the
  // segments in one order. A write that fails is logged once and tried again with the next one;
  // the file never ends in a part of a line, and never leaves out a line that a later one follows.
  class Writer {
   public:
    // A new capture: the journal file is a new one, and the previous one lives on only where it
    // is linked into its audio folder. `audio` names the new capture's spool folder, if any, in
    // which the journal is linked.
    void begin(const std::optional<std::string>& channel_id, std::chrono::system_clock::time_point started,
               const std::string& audio = {});
    // Goes on with the journal restored at start-up: lines are appended after its whole lines.
    void resume();
    void append(const mc::TranscriptSegment& segment);
    // The capture ended cleanly; nothing is restored from this journal. Whether the end line is
    // on the disk.
    bool finish(std::uint64_t elapsed_ms);
    // Writes nothing more without an end line: another writer finishes the capture.
    void leave_unfinished();

   private:
    friend class CaptureJournal;
    explicit Writer(CaptureJournal& journal) : journal_(&journal), lock_(journal.mutex_) {}
    CaptureJournal* journal_;
    std::unique_lock<std::mutex> lock_;
  };
  Writer lock() { return Writer(*this); }

  // At start-up: the capture of a journal without its end line. A torn last line (a crash in
  // mid-write) is dropped; a journal unreadable otherwise is renamed aside, never deleted, and
  // nothing is restored. Each outcome is one line on standard error.
  std::optional<JournaledCapture> restore();
  // The capture of the journal, ended or not; nothing for none, or an unreadable one (set aside as
  // restore does).
  std::optional<JournaledCapture> read();

  const std::filesystem::path& file() const { return file_; }

 private:
  void queue(const std::string& line);
  // Writes what is queued at the end of the whole lines and flushes it; on failure cuts the
  // file back to its whole lines and keeps the queue.
  void write_queued();
  // Opens the file, anew or (resuming) after its whole lines.
  bool open_file(bool resuming = false);
  // Cuts the file back to its whole lines and says why, once until a write succeeds.
  void fail(const std::string& what, int error);
  void close_file();
  // Links the open journal into a capture's audio folder.
  void link_into(const std::filesystem::path& folder);

  const std::filesystem::path file_;
  const Flush flush_;
  std::mutex mutex_;
  int fd_ = -1;
  bool active_ = false;        // a capture's lines go to the file
  std::uint64_t whole_size_ = 0;  // bytes of whole lines on the disk
  std::string queued_;          // lines not yet on the disk, in order
  std::string last_failure_;    // logged once until a write succeeds
};

}  // namespace app
