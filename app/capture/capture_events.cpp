#include "capture_events.h"

#include <charconv>
#include <cstdlib>

namespace app {

nlohmann::ordered_json level_json(mc::Channel channel, float level) {
  // The shortest text of the float, read back as a double, prints as that same short text.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, level).ptr;
  nlohmann::ordered_json json;
  json["channel"] = mc::json_name(channel);
  json["level"] = std::strtod(std::string(text, end).c_str(), nullptr);
  return json;
}

nlohmann::ordered_json progress_json(const mc::DownloadProgress& progress, const std::string& model_name) {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool done = false;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Started>) total = p.total_bytes;
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Progress>) downloaded = p.downloaded_bytes, total = p.total_bytes;
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Done> || std::is_same_v<T, mc::DownloadProgress::AlreadyPresent>)
          done = true;
      },
      progress.value);
  nlohmann::ordered_json json;
  json["model"] = model_name;
  json["downloadedBytes"] = downloaded;
  json["totalBytes"] = total ? nlohmann::ordered_json(*total) : nullptr;
  json["done"] = done;
  return json;
}

nlohmann::ordered_json model_failed_json(const std::string& model_name, const std::string& error) {
  nlohmann::ordered_json json;
  json["model"] = model_name;
  json["error"] = error;
  return json;
}

void emit_status(AppHandle& app, const CaptureStateDto& state) {
  app.emit(kStatusEvent, to_json(state));
  app.refresh_tray(state);
  app.refresh_menu(state);
}

void forward_event(AppHandle& app, std::uint64_t capture, mc::CaptureEvent event) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mc::CaptureEvent::Transcript>) {
          auto manager = app.capture_manager();
          if (!manager) return app.emit(kSegmentEvent, mc::to_json(e.segment));
          // On the disk before the page has it; one order for the journal, the page and the record.
          auto journal = manager->journal().lock();
          journal.append(e.segment);
          app.emit(kSegmentEvent, mc::to_json(e.segment));
          if (auto record = manager->lock()) (*record)->segments.push_back(std::move(e.segment));
        } else if constexpr (std::is_same_v<T, mc::CaptureEvent::Level>) {
          app.emit(kLevelEvent, level_json(e.channel, e.level));
        } else {
          auto manager = app.capture_manager();
          if (!manager) return;
          auto journal = manager->journal().lock();
          std::optional<CaptureStateDto> snapshot;
          {
            auto record = manager->lock();
            if (!record || (*record)->status != mc::CaptureStatus::Finalizing || (*record)->capture_id != capture) return;
            const bool me = e.channel == mc::Channel::Me;
            (me ? (*record)->me_finished : (*record)->others_finished) = true;
            if (me ? (*record)->others_finished : (*record)->me_finished) (*record)->status = mc::CaptureStatus::Idle;
            snapshot = to_dto(**record);
          }
          if (snapshot->status == mc::CaptureStatus::Idle) journal.finish(snapshot->elapsed_ms.value_or(0));
          emit_status(app, *snapshot);
        }
      },
      event.value);
}

}  // namespace app
