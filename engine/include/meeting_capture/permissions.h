// The system's microphone authorization. Linux has none: the microphone counts as authorized and
// a request is granted at once. Platforms with a real prompt, and tests, provide their own
// `MicrophoneAuthorization`.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace meeting_capture {

enum class MicrophoneStatus : std::uint8_t {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
};

// "not_determined", "restricted", "denied", "authorized".
std::string_view to_string(MicrophoneStatus status);

class MicrophoneAuthorization {
 public:
  virtual ~MicrophoneAuthorization() = default;
  // Never blocks, never prompts, changes nothing.
  virtual MicrophoneStatus status() = 0;
  // Asks the user if no decision was made yet; may block until they answer. True when granted.
  virtual bool request() = 0;
};

// The platform's authorization.
std::shared_ptr<MicrophoneAuthorization> system_microphone_authorization();

MicrophoneStatus microphone_status();
bool request_microphone_access();

}  // namespace meeting_capture
