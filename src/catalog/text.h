// Parsing numbers that other programs print or settings hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::catalog {

// A whole unsigned decimal number of at most `max`, with one optional leading "+".
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

}  // namespace tessary::catalog
