// Lines one log target writes while a LogCapture lives, as "<level> <message>" lines.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"

namespace tessary::testing {

// Adds an ostream sink to the target's logger at construction and removes it at destruction. The
// "%l %v" pattern gives each line its level name and message. out_ is declared before sink_, so
// the stream exists when the sink is built on it.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(log::target(target)),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    logger_->flush();
    return out_.str();
  }
  // The leading "\n" lets the first line match too; the searched line must end with a newline.
  bool has_line(const std::string& line) const {
    return ("\n" + text()).find("\n" + line + "\n") != std::string::npos;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tessary::testing
