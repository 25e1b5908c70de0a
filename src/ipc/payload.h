// Invocation payloads: JSON parsed with duplicate keys kept visible.
//
// A plain JSON DOM keeps the last of two equal keys without a word, but input records
// must refuse a repeated field ("duplicate field `x`"). `parse_payload` keeps the first
// value of a repeated key and marks the key in its object, so the record reader can see
// it (`has_duplicate`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::ipc {

// Objects keep their keys in insertion order: results list their fields in a fixed order.
using Json = nlohmann::ordered_json;

// Parses `text` as one JSON document; throws tessary::Error with the parser's message.
Json parse_payload(std::string_view text);

// Whether `key` appeared more than once in `object` when it was parsed.
bool has_duplicate(const Json& object, std::string_view key);

// Whether `key` is a duplicate marker rather than a real key (iteration skips these).
bool is_marker_key(std::string_view key);

// The key that the duplicate marker `marker` stands for (readers that walk an object in
// order see the repetition where it occurred).
std::string_view marked_key(std::string_view marker);

// The double whose shortest decimal is the 32-bit float's shortest decimal, so a result
// holding 0.9f is written 0.9, not 0.8999999761581421. Values that are not finite pass
// through (the JSON writer prints them as null).
double shortest_f32(float f);

// What the IPC call carried: a JSON value, or raw bytes (which no command accepts).
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

}  // namespace tessary::ipc
