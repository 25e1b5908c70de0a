// Events from the application to the web UI ("catalog-ingest-progress", "menu-event").
// The window shell's sink delivers them to every web view; tests record them; the CLI
// prints them as JSON lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` with `payload` to every web view. Never throws: a failed delivery is
  // dropped, as the callers expect.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept = 0;
};

// Keeps every event in order; for tests and for tools that read events afterwards.
class RecordingEventSink : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace tessary
