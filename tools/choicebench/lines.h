// Line-by-line reading of the eval file and the text checks applied to each line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace choicebench {

// Reads a file descriptor through an 8 KiB buffer. A line ends at a line feed, which is
// removed together with one carriage return directly before it; a last line without a line
// feed is still a line.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kError };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line into `line`; on kError, `error` holds the errno of the failed read and the
  // bytes of the unfinished line are dropped.
  Status next(std::string& line, int& error);

 private:
  static constexpr std::size_t kBufferSize = 8192;
  int fd_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace choicebench
