/*
 * Finds one argument's JSON value in a command's payload and turns every failure into the argument
 * error, which names the key and the command.
 */
#include "ipc/args.h"

#include <fmt/format.h>

namespace tessary::ipc {
namespace {
// Returned by reference for an absent optional key, so it must outlive every call.
const Json kNull = nullptr;
}

Error Args::error(std::string_view key, std::string_view detail) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

const Json& Args::lookup(std::string_view key, bool required) const {
  const auto* json = std::get_if<Json>(&payload_);
  if (json == nullptr) {
    throw error(key, fmt::format(
                         "command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key));
  }
  // A payload that is not an object has no keys and is treated as if the key were missing.
  if (json->is_object()) {
    // Checked before the lookup, because the parsed object keeps only the first value of a
    // repeated key.
    if (has_duplicate(*json, key)) throw error(key, fmt::format("duplicate field `{}`", key));
    if (auto it = json->find(key); it != json->end()) return *it;
  }
  if (required) {
    throw error(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return kNull;
}

}  // namespace tessary::ipc
