// Strict decimal integer text: the whole text is the number, no white space, no other
// characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary {

// An optional '+' or '-' and one or more ASCII digits, nothing else, within int64.
// (std::from_chars takes no leading '+'.)
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace tessary
