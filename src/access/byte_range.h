// The one byte range of an HTTP Range header ("bytes=a-b", "bytes=a-", "bytes=-n"), as the
// asset scheme honours it. Several ranges, another unit or a malformed header are ignored
// (the whole file is sent); a range that starts past the end cannot be satisfied.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::access {

struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  std::uint64_t first = 0;  // kPart: first and last byte, inclusive
  std::uint64_t last = 0;
};

ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace tessary::access
