// UTF-8 text helpers shared by every module that turns outside bytes (file names, tool
// output, metadata) into text.
#pragma once

#include <string>
#include <string_view>

namespace tessary::utf8 {

// The bytes as valid UTF-8: each maximal invalid subpart becomes one U+FFFD, the way
// the usual lossy decoders (WHATWG, Rust's from_utf8_lossy) do it.
std::string lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Trims characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim(std::string_view text);

// Full Unicode lower-case mapping (every character replaced by its lower-case mapping,
// GLib's g_utf8_strdown), of the bytes made valid first as `lossy` does. NUL characters
// are kept.
std::string lower(std::string_view text);

}  // namespace tessary::utf8
