// The log target of the catalog ingest.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tessary::catalog {

inline std::shared_ptr<spdlog::logger> ingest_log() {
  return log::target("tessary_desktop_lib::commands::catalog");
}

}  // namespace tessary::catalog
