/*
 * Keeps one process-wide registry of loggers that share one stderr sink and the current directive
 * text. target creates a logger on first use and sets its level from the directives.
 * install_with_filter replaces the directives and sets the level of every logger already made, so
 * loggers created before install still follow the new filter. The registry mutex guards the sink,
 * the directives and the map.
 */
#include "core/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace tessary::log {
namespace {

struct Registry {
  std::mutex mu;
  std::string directives = "info";
  spdlog::sink_ptr sink;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Function-local static: built on first use, and its initialisation is thread-safe.
  static Registry r;
  return r;
}

// Case-insensitive whole-name match: "DEBUG" gives debug, while "deb" and "warning" give nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"off", spdlog::level::off},     {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [name, level] : kLevels) {
    if (s.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) same = false;
    }
    if (same) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

spdlog::sink_ptr make_sink() {
  auto mode = spdlog::color_mode::automatic;
  // Any other value, "auto" included, keeps automatic colour.
  if (const char* style = std::getenv("TESSARY_LOG_STYLE")) {
    std::string_view v = style;
    if (v == "always") mode = spdlog::color_mode::always;
    if (v == "never") mode = spdlog::color_mode::never;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
  return sink;
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view directives, std::string_view name) {
  std::optional<spdlog::level::level_enum> best;
  size_t best_len = 0;
  bool best_is_target = false;
  size_t pos = 0;
  // The <= lets the item after the last comma be read; an empty text yields one empty item, which
  // is skipped.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view item = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    std::string_view tgt;
    std::optional<spdlog::level::level_enum> level;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      tgt = trim(item.substr(0, eq));
      level = parse_level(trim(item.substr(eq + 1)));
      // A target whose level does not parse is ignored entirely.
      if (!level) continue;
    } else if (auto l = parse_level(item)) {
      level = l;
    } else {
      tgt = item;  // a bare target enables everything for it
      level = spdlog::level::trace;
    }
    // A bare level applies only while no target has matched; a later bare level replaces an
    // earlier one.
    if (tgt.empty()) {
      if (!best_is_target) best = level;
      continue;
    }
    // Targets match whole path segments: "a::db" matches "a::db" and "a::db::pool" but not
    // "a::dbx".
    bool matches = name.substr(0, tgt.size()) == tgt &&
                   (name.size() == tgt.size() || name.substr(tgt.size(), 2) == "::");
    // The longest matching target wins, and among equal lengths the first stays. With
    // "info,a::db=trace", a::db::pool gets trace and a::ui gets info.
    if (matches && (!best_is_target || tgt.size() > best_len)) {
      best = level;
      best_len = tgt.size();
      best_is_target = true;
    }
  }
  // A name no directive reaches is silent.
  return best.value_or(spdlog::level::off);
}

void install_with_filter(std::string_view directives) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.directives = std::string(directives);
  // The sink is created once and shared by every logger.
  if (!r.sink) r.sink = make_sink();
  for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.directives, name));
}

void install() {
  const char* env = std::getenv("TESSARY_LOG");
  install_with_filter(env != nullptr ? env : "info");
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  if (!r.sink) r.sink = make_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sink);
  logger->set_level(level_for(r.directives, name));
  // Warnings and errors are flushed as soon as they are logged.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

}  // namespace tessary::log
