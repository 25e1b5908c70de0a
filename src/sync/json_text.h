// Compact JSON written straight into a string, for replies built from many small values.
// The bytes are exactly those of `compact` (sync/protocol.h) for the same values: the
// same escapes (\" \\ \b \f \n \r \t, \u00xx for other control characters, everything
// else as it is) and U+FFFD for invalid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::sync::json_text {

// `text` as a JSON string.
void append_string(std::string& out, std::string_view text);

void append_int(std::string& out, std::int64_t value);

// Stored text that should hold a JSON array of strings (white space around it allowed),
// written as that array in compact form; [] when the text is absent or not such an array.
void append_string_array(std::string& out, std::optional<std::string_view> stored);

}  // namespace tessary::sync::json_text
