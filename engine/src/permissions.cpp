/*
 * Answers questions about microphone permission where the system has none to ask for: the free
 * functions go through one shared object that reports access as granted.
 */
#include "meeting_capture/permissions.h"

namespace meeting_capture {
namespace {

// No operating-system authorization for audio input exists here: access is always granted.
class UnrestrictedMicrophone final : public MicrophoneAuthorization {
 public:
  MicrophoneStatus status() override { return MicrophoneStatus::Authorized; }
  bool request() override { return true; }
};

}  // namespace

std::string_view to_string(MicrophoneStatus status) {
  switch (status) {
    case MicrophoneStatus::NotDetermined: return "not_determined";
    case MicrophoneStatus::Restricted: return "restricted";
    case MicrophoneStatus::Denied: return "denied";
    case MicrophoneStatus::Authorized: return "authorized";
  }
  // Reached only by a value outside the enumeration; without it the function would end without a
  // result.
  return "not_determined";
}

std::shared_ptr<MicrophoneAuthorization> system_microphone_authorization() {
  // Created on the first call, which the language makes thread-safe, and shared by all callers.
  static const auto authorization = std::make_shared<UnrestrictedMicrophone>();
  return authorization;
}

MicrophoneStatus microphone_status() { return system_microphone_authorization()->status(); }

bool request_microphone_access() { return system_microphone_authorization()->request(); }

}  // namespace meeting_capture
