#include "core/utf8.h"

#include <gtest/gtest.h>

namespace tessary::utf8 {
namespace {

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xF0\x9F\x98", r},  // truncated 4-byte sequence: one subpart
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xE0\x80\x80", r + r + r},          // overlong: E0 80 is invalid at its second byte
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC3", r},
      {"\xE2\x82"
       "\xE2\x82\xAC",
       r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Trim, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  Jane Doe \t\n", "Jane Doe"},
      {"\xC2\xA0Jane\xE3\x80\x80", "Jane"},  // no-break space, ideographic space
      {"\xE2\x80\x8B"
       "Jane",
       "\xE2\x80\x8B"
       "Jane"},  // zero-width space is not white space
      {" \xE2\x80\xAF ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessary::utf8
