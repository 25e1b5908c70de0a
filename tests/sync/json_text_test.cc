// The manifest's JSON writer against the JSON library's own output for the same values:
// the phone relies on these bytes, so every string and stored array must come out exactly
// as the library would write it.
#include "sync/json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/protocol.h"

namespace tessary::testing {
namespace {

using Json = nlohmann::ordered_json;

// Checks that sync::json_text writes strings, stored string arrays and 64-bit integers byte for
// byte as sync::compact of the nlohmann ordered_json value would, over fixed tables and then 20000
// random texts each. Random texts are joined from kPieces, which mix JSON escapes, control bytes,
// valid multibyte characters and cut, overlong or out-of-range UTF-8 sequences, so the writer's
// handling of bad input is held to the library's too. For arrays the reference is library_array,
// where stored text that is not an array of only strings becomes "[]". A mismatch prints its input
// through the library's replace error handler, so invalid bytes still print instead of throwing.
std::string written_string(std::string_view s) {
  std::string out;
  sync::json_text::append_string(out, s);
  return out;
}

std::string written_array(std::optional<std::string_view> stored) {
  std::string out;
  sync::json_text::append_string_array(out, stored);
  return out;
}

// What the library makes of stored text that should be an array of strings.
std::string library_array(std::optional<std::string_view> stored) {
  // Null stored text gives the empty array, like text that does not parse.
  if (!stored) return "[]";
  // With allow_exceptions false the parse returns a discarded value instead of throwing, and a
  // discarded value is no array, so bad text such as "not json" ends at "[]".
  Json parsed = Json::parse(*stored, nullptr, false);
  if (!parsed.is_array()) return "[]";
  for (const auto& item : parsed) {
    // One item that is not a string, as in ["x",1], drops the whole array rather than just that
    // item.
    if (!item.is_string()) return "[]";
  }
  return sync::compact(parsed);
}

// Pieces that JSON strings and UTF-8 decoding treat specially.
const std::vector<std::string> kPieces = {"a",
                                          "Z",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\b",
                                          "\f",
                                          "\n",
                                          "\r",
                                          "\t",
                                          std::string(1, '\0'),
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "é",
                                          "€",
                                          "😀",
                                          "\xc3",
                                          "\xe2\x82",
                                          "\xf0\x9f\x98",
                                          "\x80",
                                          "\xbf",
                                          "\xc0\xaf",
                                          "\xc1\xbf",
                                          "\xe0\x80\xaf",
                                          "\xed\xa0\x80",
                                          "\xed\xbf\xbf",
                                          "\xf4\x90\x80\x80",
                                          "\xf5",
                                          "\xff",
                                          "\xfe",
                                          "\xef\xbb\xbf",
                                          "[",
                                          "]",
                                          ",",
                                          "u",
                                          "\\u00e9",
                                          "\\ud83d\\ude00",
                                          "\\/",
                                          "\\\"",
                                          "\\n",
                                          "\\x",
                                          "1",
                                          "null",
                                          "true",
                                          "{",
                                          "}",
                                          ":"};

// The piece count is drawn once, from 0 to max_pieces inclusive, so an empty text is among the
// inputs too.
std::string random_text(std::mt19937& rng, size_t max_pieces) {
  std::uniform_int_distribution<size_t> count(0, max_pieces);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += kPieces[pick(rng)];
  return s;
}

TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  const std::vector<std::string> table = {
      "",
      "plain ascii 0123",
      "quote \" and backslash \\ and slash /",
      "controls \b\f\n\r\t\x01\x1f\x7f and nul " + std::string(1, '\0') + " inside",
      "Zoë Ångström — 😀",
      "bad \xff byte",
      "cut \xe2\x82",
      "\xc3",
      "surrogate \xed\xa0\x80 half",
      "overlong \xc0\xaf slash",
      "beyond \xf4\x90\x80\x80 max",
      "\xe2\x82\xe2\x82\xac mixed",
      "\x80\x80\"\\\x01",
  };
  // EXPECT rather than ASSERT, so every mismatch in the fixed table is reported in one run.
  for (const auto& s : table) {
    EXPECT_EQ(written_string(s), sync::compact(Json(s)))
        << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  // A fixed seed makes the random inputs the same on every run, so a failing case can be
  // reproduced.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    // ASSERT stops at the first random mismatch, so a broken writer prints one case instead of
    // thousands.
    std::string s = random_text(rng, 8);
    ASSERT_EQ(written_string(s), sync::compact(Json(s)))
        << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(JsonText, StoredArraysAreWrittenAsTheLibraryReadsAndWritesThem) {
  const std::vector<std::optional<std::string>> table = {
      std::nullopt,
      "",
      "[]",
      " [ ] ",
      R"(["Ana","Bo"])",
      R"(["Ana", "Bo"])",
      " [\"Ana\",\"Bo\"]\n",
      R"(["Ana","Ana",""])",
      R"([""])",
      R"(["Zoë","😀"])",
      R"(["a\/b","\u00e9","\ud83d\ude00","q\"q","b\\s","\n"])",
      R"(["x",1])",
      R"([1])",
      R"([null])",
      R"([["a"]])",
      R"(["a",])",
      R"(["a" "b"])",
      R"(["a")",
      R"("a")",
      R"({"a":"b"})",
      "not json",
      "[\"tab\there\"]",
      "[\"bad \xff\"]",
      "[\"cut \xe2\x82\"]",
      "\xef\xbb\xbf[\"bom\"]",
      "[\"a\"]x",
      "[\"a\"],[\"b\"]",
      "[\"\x7f\"]",
  };
  for (const auto& s : table) {
    // The view points into the table entry, which outlives both calls on this line.
    auto view = s ? std::optional<std::string_view>(*s) : std::nullopt;
    EXPECT_EQ(written_array(view), library_array(view)) << (s ? *s : "<null>");
  }
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> shape(0, 2);
  for (int i = 0; i < 20000; ++i) {
    // Mostly array-like text, so that the pieces land inside strings.
    std::string s;
    // Shapes 0 and 1 wrap pieces in quotes and brackets so most of them land inside a JSON string;
    // shape 2 is bare text, which rarely parses as an array and so tries the "[]" fallback.
    switch (shape(rng)) {
      case 0:
        s = "[\"" + random_text(rng, 4) + "\",\"" + random_text(rng, 4) + "\"]";
        break;
      case 1:
        s = "[\"" + random_text(rng, 6) + "\"]";
        break;
      default:
        s = random_text(rng, 10);
    }
    ASSERT_EQ(written_array(s), library_array(s))
        << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// Both ends of int64 are compared; the minimum is the value whose magnitude fits in no positive
// int64.
TEST(JsonText, IntegersCoverTheWholeRange) {
  for (std::int64_t v :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    sync::json_text::append_int(out, v);
    EXPECT_EQ(out, sync::compact(Json(v)));
  }
}

}  // namespace
}  // namespace tessary::testing
