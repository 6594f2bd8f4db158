// What the applications of this machine record from the audio server (PulseAudio, or PipeWire
// through its pulse server): how a call in a browser tab or a call client shows itself before
// anyone speaks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace meeting_capture {

struct RecordingStream {
  std::uint32_t index = 0;       // the server's id of the stream
  std::string application;       // application.name, else the process binary
  std::string application_id;    // application.id, else the process binary
  std::string process_id;        // application.process.id; empty when the stream does not say
  bool from_monitor = false;     // records what an output plays, not an input
  bool own = false;              // opened by this process
  bool level_meter = false;      // a peak meter's stream (volume controls show levels with them)
  bool from_module = false;      // opened by a module of the server (a loopback), not by a client
  bool corked = false;           // paused: it records nothing now

  bool operator==(const RecordingStream&) const = default;
};

// Follows the server's recording streams on a thread of its own. `on_change` runs on that
// thread with the whole list each time it changes, and with an empty list when the server goes
// away; a server that is not there is asked again every second, without a word.
class RecordingStreamWatch {
 public:
  using OnChange = std::function<void(std::vector<RecordingStream>)>;
  explicit RecordingStreamWatch(OnChange on_change);
  // Returns once the thread has ended; no call of `on_change` runs after it.
  ~RecordingStreamWatch();
  RecordingStreamWatch(const RecordingStreamWatch&) = delete;
  RecordingStreamWatch& operator=(const RecordingStreamWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace meeting_capture
