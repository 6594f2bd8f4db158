#include "meeting_detector.h"

#include <algorithm>
#include <cctype>

namespace app {
namespace {

// Application ids differ in case between desktops ("org.PulseAudio.pavucontrol").
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_level_meter_application(const std::string& name) {
  return std::any_of(std::begin(kLevelMeterApplications), std::end(kLevelMeterApplications),
                     [&](std::string_view meter) { return same_name(name, meter); });
}

// A paused stream starts no call, but keeps one going (a client that pauses its microphone on mute).
bool may_be_call(const mc::RecordingStream& stream) {
  if (stream.own || stream.from_monitor || stream.level_meter || stream.from_module) return false;
  return !is_level_meter_application(stream.application_id) && !is_level_meter_application(stream.application);
}

}  // namespace

void MeetingDetector::update(const std::vector<mc::RecordingStream>& streams, Clock::time_point now) {
  std::map<Caller, bool> recording;  // by caller: whether a stream of it records (is not paused)
  for (const auto& stream : streams)
    if (may_be_call(stream)) recording[{stream.application, stream.process_id}] |= !stream.corked;

  // A call gone for longer than the grace is over; one that comes back later is a new call.
  std::erase_if(calls_, [&](const auto& entry) {
    return entry.second.gone_since && now - *entry.second.gone_since >= kEndedAfter && !entry.second.of_capture;
  });
  for (const auto& [caller, active] : recording) {
    const auto known = calls_.find(caller);
    if (known != calls_.end()) known->second.gone_since.reset();
    else if (active) calls_.emplace(caller, Call{now});
  }
  for (auto& [caller, call] : calls_) {
    if (recording.contains(caller) || call.gone_since) continue;
    call.gone_since = now;
    if (call.of_capture) last_gone_ = caller.application;
  }
}

std::vector<MeetingOffer> MeetingDetector::poll(mc::CaptureStatus status, Clock::time_point now) {
  std::vector<MeetingOffer> offers;
  const bool running = status == mc::CaptureStatus::Starting || status == mc::CaptureStatus::Recording;
  if (running && !capturing_) {
    capturing_ = true;
    stop_offered_ = false;
    for (auto& [caller, call] : calls_) call.of_capture = false;
  }
  if (!running) capturing_ = false;

  if (running) {
    bool any = false, all_gone_long = true;
    for (auto& [caller, call] : calls_) {
      // Nothing is offered for a call that was open during a capture.
      call.offered = true;
      call.of_capture = call.of_capture || counts(call, now);
      if (!call.of_capture) continue;
      any = true;
      all_gone_long = all_gone_long && call.gone_since && now - *call.gone_since >= kEndedAfter;
    }
    if (any && all_gone_long && !stop_offered_) {
      stop_offered_ = true;
      offers.push_back({MeetingOffer::Kind::Stop, last_gone_});
    }
    return offers;
  }
  // The capture is over: its calls are forgotten once gone.
  std::erase_if(calls_, [&](const auto& entry) { return entry.second.gone_since && now - *entry.second.gone_since >= kEndedAfter; });
  // A capture that is finishing is no moment to offer another.
  if (status == mc::CaptureStatus::Finalizing) return offers;
  for (auto& [caller, call] : calls_) {
    if (call.offered || !counts(call, now)) continue;
    // Another process of an application already offered is the same call.
    const bool same_call = std::any_of(calls_.begin(), calls_.end(), [&](const auto& other) {
      return other.first != caller && other.second.offered && other.first.application == caller.application;
    });
    call.offered = true;
    if (!same_call) offers.push_back({MeetingOffer::Kind::Start, caller.application});
  }
  return offers;
}

}  // namespace app
