#include "sync/json_text.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "sync/protocol.h"

namespace tessary::sync::json_text {
namespace {

using Json = nlohmann::ordered_json;

// Bytes that a JSON string holds as they are: printable ASCII other than '"' and '\'.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// What each byte asks of a string that holds it (0: nothing), as a table so that a whole
// string is classified without a branch per byte.
constexpr unsigned kEscape = 1, kNonAscii = 2;
constexpr auto kByteKind = [] {
  std::array<unsigned char, 256> kinds{};
  for (unsigned c = 0; c < 256; ++c) {
    kinds[c] = c >= 0x80 ? kNonAscii : plain_ascii(static_cast<unsigned char>(c)) ? 0 : kEscape;
  }
  return kinds;
}();

// Whether `text` is a compact array of strings that reads back to the same bytes:
// [] or ["…","…"] where no string holds an escape or a control character and the whole
// text is valid UTF-8. Such text is its own compact form.
bool is_compact_string_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  bool non_ascii = false;
  size_t i = 0;
  while (i < inner.size()) {
    if (inner[i] != '"') return false;
    ++i;
    while (i < inner.size() && inner[i] != '"') {
      auto c = static_cast<unsigned char>(inner[i]);
      if (c < 0x20 || c == '\\') return false;
      non_ascii |= c >= 0x80;
      ++i;
    }
    if (i == inner.size()) return false;  // unterminated string
    ++i;                                  // closing quote
    if (i == inner.size()) break;
    if (inner[i] != ',' || i + 1 == inner.size()) return false;
    ++i;
  }
  return !non_ascii || utf8::is_valid(text);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  unsigned kinds = 0;
  for (char ch : text) kinds |= kByteKind[static_cast<unsigned char>(ch)];
  if (kinds == 0) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  if ((kinds & kNonAscii) != 0 && !utf8::is_valid(text)) {
    // Rare: the replacement of invalid sequences is left to the JSON library itself.
    out += compact(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || plain_ascii(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void append_string_array(std::string& out, std::optional<std::string_view> stored) {
  if (!stored) {
    out += "[]";
    return;
  }
  if (is_compact_string_array(*stored)) {
    out += *stored;
    return;
  }
  Json parsed = Json::parse(*stored, nullptr, false);
  if (!parsed.is_array()) {
    out += "[]";
    return;
  }
  for (const auto& item : parsed) {
    if (!item.is_string()) {
      out += "[]";
      return;
    }
  }
  out += compact(parsed);
}

}  // namespace tessary::sync::json_text
