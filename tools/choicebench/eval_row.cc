/*
 * Parses one line of text into an EvalRow, matching the error messages and positions that serde
 * JSON readers give. parse_eval_row builds a Reader and calls document, which reads the row and
 * then allows only whitespace after it. A row and each of its candidates may be written either as
 * an object with named fields or as an array of the field values in field order. Typed helpers
 * read strings, i64, f64, the four-number bbox and the two-number clusters, and a syntax-only
 * walker skips the values of unknown keys. Every helper moves the same cursor i_ and the same
 * depth counter, and any fault throws ParseError with a line and column.
 */
#include "eval_row.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace choicebench {
namespace {

using tessary::face::KitCluster;

// A float as the serde readers show it: the shortest text that reads back to the same value,
// in positional notation, with ".0" when it has no fraction.
std::string float_text(double v) {
  // Without a precision, to_chars gives the shortest digits that read back to the same double,
  // with no exponent; the widest values (about 309 integer digits, or over 300 leading zeros for
  // the tiniest) still fit in 512 bytes.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // For example 3.0 prints as "3" and becomes "3.0", while 0.5 stays "0.5"; infinities and NaN
  // keep to_chars' text unchanged.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A string quoted and escaped the way those readers quote the text they did not expect.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by range; for example U+00E9 gives 0xC0|3 =
// C3, then 0x80|0x29 = A9. The escape reader only passes values up to 0x10FFFF, and never a
// surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Takes an int so that kEnd (-1) from peek is simply not a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// kind says which one of u, i and f holds the value; the other two stay zero.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A streaming reader over one line's text. `i_` counts the bytes consumed; an error found
// after consuming something points at the last consumed byte, one found by looking ahead
// points at the byte looked at.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  EvalRow document() {
    EvalRow row = read_row();
    if (ws() != kEnd) peek_fail("trailing characters");
    return row;
  }

 private:
  static constexpr int kEnd = -1;

  // Records whether the next item is its container's first, so that a comma is refused before the
  // first item and required before each later one.
  struct Seq {
    bool first = true;
  };

  // --- positions and errors -------------------------------------------------------------

  [[noreturn]] void fail_at(const std::string& msg, std::size_t index) const {
    std::size_t start_of_line = 0;
    if (index > 0) {
      const std::size_t nl = s_.rfind('\n', index - 1);
      if (nl != std::string_view::npos) start_of_line = nl + 1;
    }
    std::size_t line = 1;
    for (std::size_t k = 0; k < start_of_line; ++k) line += s_[k] == '\n';
    throw ParseError(msg + " at line " + std::to_string(line) + " column " +
                     std::to_string(index - start_of_line));
  }
  [[noreturn]] void fail(const std::string& msg) const { fail_at(msg, i_); }
  [[noreturn]] void peek_fail(const std::string& msg) const {
    // Clamped to the text's size, so at the end of the text the position is the last byte and not
    // one beyond it.
    fail_at(msg, std::min(s_.size(), i_ + 1));
  }

  // --- lexing -------------------------------------------------------------------------

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEnd; }

  // Skips only the four JSON whitespace bytes and returns the next byte, or kEnd, without
  // consuming it.
  int ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
    return peek();
  }

  void ident(std::string_view word) {
    // The mismatched byte is consumed before fail, so "nulx" fails with "expected ident" at the x,
    // and "nul" fails at the end with an EOF error.
    ++i_;  // the first letter, already seen
    for (char w : word.substr(1)) {
      if (i_ == s_.size()) fail("EOF while parsing a value");
      if (s_[i_++] != w) fail("expected ident");
    }
  }

  std::uint32_t hex4() {
    // With fewer than four bytes left the cursor jumps to the end, so the EOF error points at the
    // text's last byte.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail("invalid escape");
      }
      // For example "00e9" builds 0, 0, 14, 233 = 0xE9.
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  void escape(std::string& out) {
    if (i_ == s_.size()) fail("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        fail("invalid escape");
    }
    std::uint32_t cp = hex4();
    // A low surrogate that comes first gets the same message as an unpaired high one.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
        fail("lone leading surrogate in hex escape");
      }
      i_ += 2;
      const std::uint32_t lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    append_utf8(out, cp);
  }

  // At the opening quote. The text is known to be valid UTF-8.
  std::string str() {
    // Skips the opening quote. Bytes of 0x20 and above are copied unchecked; a raw control byte is
    // consumed first, so its error points at it.
    ++i_;
    std::string out;
    for (;;) {
      if (i_ == s_.size()) fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      ++i_;
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        out += static_cast<char>(c);
      }
    }
  }

  // Scans a number's text (JSON grammar); returns whether it has a fraction or exponent.
  bool scan_number() {
    // Grammar: an optional minus, then a lone 0 or a run starting with 1 to 9, then an optional
    // fraction and exponent. "01" fails at the second digit, and "-x" consumes the x and fails
    // there.
    if (peek() == '-') ++i_;
    if (i_ == s_.size()) fail("EOF while parsing a value");
    const char c = s_[i_];
    if (c == '0') {
      ++i_;
      if (is_digit(peek())) peek_fail("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      ++i_;
      fail("invalid number");
    }
    bool is_float = false;
    // A fraction or exponent needs at least one digit, so "1." and "1e+" fail at the byte after
    // them.
    auto digits = [&] {
      if (!is_digit(peek()))
        peek_fail(peek() == kEnd ? "EOF while parsing a value" : "invalid number");
      while (is_digit(peek())) ++i_;
    };
    if (peek() == '.') {
      ++i_;
      is_float = true;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++i_;
      digits();
    }
    return is_float;
  }

  Number number() {
    const std::size_t start = i_;
    const bool is_float = scan_number();
    const std::string_view text = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      const bool neg = text[0] == '-';
      std::uint64_t mag = 0;
      // Integers are read as an unsigned magnitude. If from_chars fails because the text is above
      // 2^64 - 1, the code falls through to strtod, so "18446744073709551616" becomes a float.
      const auto res = std::from_chars(text.data() + neg, text.data() + text.size(), mag);
      if (res.ec == std::errc()) {
        if (!neg) {
          n.kind = Number::kUnsigned;
          n.u = mag;
          return n;
        }
        // "-0" is a float, as in the serde readers; below −2^63 the value falls to float too.
        if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
          n.kind = Number::kSigned;
          // 0 - mag wraps in unsigned arithmetic: mag 5 gives 2^64 - 5, which casts to -5, and mag
          // 2^63 gives the smallest int64.
          n.i = static_cast<std::int64_t>(0 - mag);
          return n;
        }
        if (mag == 0) {
          n.kind = Number::kFloat;
          n.f = -0.0;
          return n;
        }
      }
    }
    const std::string owned(text);
    n.kind = Number::kFloat;
    n.f = std::strtod(owned.c_str(), nullptr);
    // Only overflow is refused, as with "1e400"; a value too small for a double, such as "1e-400",
    // is taken as strtod rounds it.
    if (std::isinf(n.f)) fail("number out of range");
    return n;
  }

  // --- what was found instead of what was expected -------------------------------------

  [[noreturn]] void invalid_type(std::string_view expected) {
    // Reads the offending value's head to name it in the message. Scalars and strings are consumed
    // whole, so the error points at their last byte; for '[' and '{' only the kind is named and
    // nothing is consumed.
    std::string found;
    switch (ws()) {
      case kEnd:
        peek_fail("EOF while parsing a value");
      case 'n':
        ident("null");
        fail("invalid type: null, expected " + std::string(expected));
      case 't':
        ident("true");
        found = "boolean `true`";
        break;
      case 'f':
        ident("false");
        found = "boolean `false`";
        break;
      case '"':
        found = "string " + quoted(str());
        break;
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        // A byte that cannot start any JSON value fails as "expected value" rather than as a type
        // error.
        if (peek() != '-' && !is_digit(peek())) peek_fail("expected value");
        const Number n = number();
        if (n.kind == Number::kUnsigned) {
          found = "integer `" + std::to_string(n.u) + "`";
        } else if (n.kind == Number::kSigned) {
          found = "integer `" + std::to_string(n.i) + "`";
        } else {
          found = "floating point `" + float_text(n.f) + "`";
        }
    }
    fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  // --- containers -----------------------------------------------------------------------

  void enter() {
    // depth_ starts at 128, so 127 nested containers are accepted and the 128th fails at its
    // opening bracket. Each successful enter must be matched by leave; skip_value never touches
    // depth_.
    if (--depth_ == 0) peek_fail("recursion limit exceeded");
    ++i_;
  }
  void leave() { ++depth_; }

  // Positions at the next element of an array; false at its closing bracket (not consumed).
  bool next_element(Seq& q) {
    int c = ws();
    if (c == ']') return false;
    if (c == ',' && !q.first) {
      ++i_;
      c = ws();
    } else if (c == kEnd) {
      peek_fail("EOF while parsing a list");
    } else if (!q.first) {
      peek_fail("expected `,` or `]`");
    } else {
      q.first = false;
    }
    // After a comma, ']' is a trailing comma and the end of the text is an EOF inside a value; a
    // comma before the first element is left for the element reader to reject.
    if (c == ']') peek_fail("trailing comma");
    if (c == kEnd) peek_fail("EOF while parsing a value");
    return true;
  }

  // Reads the next key of an object; false at its closing brace (not consumed).
  bool next_key(Seq& q, std::string& key) {
    int c = ws();
    if (c == '}') return false;
    if (c == ',' && !q.first) {
      ++i_;
      c = ws();
    } else if (c == kEnd) {
      peek_fail("EOF while parsing an object");
    } else if (!q.first) {
      peek_fail("expected `,` or `}`");
    } else {
      q.first = false;
    }
    if (c == '"') {
      key = str();
      return true;
    }
    // After a comma, anything other than a quoted key fails here, so "{}" is fine but "{,}" and
    // "{\"a\":1,}" are not.
    if (c == '}') peek_fail("trailing comma");
    if (c == kEnd) peek_fail("EOF while parsing a value");
    peek_fail("key must be a string");
  }

  void colon() {
    const int c = ws();
    if (c == ':') {
      ++i_;
      return;
    }
    peek_fail(c == kEnd ? "EOF while parsing an object" : "expected `:`");
  }

  [[noreturn]] void wrong_length(std::size_t n, std::string_view expected) {
    fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
  }

  // At the closing bracket after element `n` when fewer were wanted.
  [[noreturn]] void too_short(std::size_t n, std::string_view expected) {
    // Consumes the closing bracket so that the error points at it; for example "[1,2]" as a bbox
    // gives "invalid length 2, expected an array of length 4".
    ++i_;
    wrong_length(n, expected);
  }

  // After the `want` elements of a fixed-length array: its end, or the count of all elements.
  void finish_fixed(Seq& q, std::size_t want, std::string_view expected) {
    // Extra elements are skipped and counted, so "[1,2,3,4,5]" as a bbox reports length 5 at its
    // closing bracket rather than at the fifth element.
    std::size_t n = want;
    while (next_element(q)) {
      skip_value();
      ++n;
    }
    ++i_;
    if (n != want) wrong_length(n, expected);
  }

  // Any JSON value whose content does not matter (an unknown key's), checked for syntax only.
  // Iterative, so that deep nesting cannot exhaust the stack.
  void skip_value() {
    // open stacks the kinds of the outer containers whose walk is suspended, and enclosing holds
    // the container that the value just read sits in. After each value the walker decides what may
    // follow: a freshly opened container takes its first item or its closing bracket, while any
    // other position takes a comma or the closing bracket, and a close pops back to the outer
    // container. In an object, every item starts with a key and a colon.
    std::vector<char> open;
    std::optional<char> enclosing;
    for (;;) {
      std::optional<char> frame;
      switch (ws()) {
        case kEnd:
          peek_fail("EOF while parsing a value");
        case 'n':
          ident("null");
          break;
        case 't':
          ident("true");
          break;
        case 'f':
          ident("false");
          break;
        case '"':
          str();
          break;
        case '[':
        case '{':
          if (enclosing) open.push_back(*enclosing);
          enclosing.reset();
          frame = s_[i_++];
          break;
        default:
          if (peek() != '-' && !is_digit(peek())) peek_fail("expected value");
          scan_number();
      }
      bool accept_comma;
      char current;
      if (frame) {
        accept_comma = false;
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!open.empty()) {
        accept_comma = true;
        current = open.back();
        open.pop_back();
      } else {
        return;
      }
      for (;;) {
        const int c = ws();
        if (c == ',' && accept_comma) {
          ++i_;
          break;
        }
        if ((c == ']' && current == '[') || (c == '}' && current == '{')) {
          ++i_;
          if (open.empty()) return;
          current = open.back();
          open.pop_back();
          accept_comma = true;
          continue;
        }
        if (c == kEnd) {
          peek_fail(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        }
        if (accept_comma) {
          peek_fail(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        // A fresh container that did not close at once: its first item is read on the next pass.
        break;
      }
      if (current == '{') {
        const int c = ws();
        if (c == kEnd) peek_fail("EOF while parsing an object");
        if (c != '"') peek_fail("key must be a string");
        str();
        colon();
      }
      enclosing = current;
    }
  }

  // --- typed values ---------------------------------------------------------------------

  std::string read_string(std::string_view expected) {
    if (ws() == '"') return str();
    invalid_type(expected);
  }

  bool at_number() {
    const int c = ws();
    return c == '-' || is_digit(c);
  }

  std::int64_t read_i64() {
    if (!at_number()) invalid_type("i64");
    const Number n = number();
    switch (n.kind) {
      case Number::kSigned:
        return n.i;
      case Number::kUnsigned:
        // Too large for i64 is an "invalid value", while a float is an "invalid type":
        // "9223372036854775808" and "1.0" give these two messages.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(n.u);
        }
        fail("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
      case Number::kFloat:
        break;
    }
    fail("invalid type: floating point `" + float_text(n.f) + "`, expected i64");
  }

  double read_f64() {
    if (!at_number()) invalid_type("f64");
    const Number n = number();
    // Integers are taken too, converted to double, so magnitudes above 2^53 may round.
    if (n.kind == Number::kUnsigned) return static_cast<double>(n.u);
    if (n.kind == Number::kSigned) return static_cast<double>(n.i);
    return n.f;
  }

  template <typename T>
  std::vector<T> read_seq(T (Reader::*element)()) {
    // Reads an array of any length, including empty, calling the given member reader for each
    // element.
    if (ws() != '[') invalid_type("a sequence");
    enter();
    std::vector<T> out;
    Seq q;
    while (next_element(q)) out.push_back((this->*element)());
    ++i_;
    leave();
    return out;
  }

  std::array<double, 4> read_bbox() {
    static constexpr std::string_view kExpected = "an array of length 4";
    if (ws() != '[') invalid_type(kExpected);
    enter();
    std::array<double, 4> v{};
    Seq q;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (!next_element(q)) too_short(k, kExpected);
      v[k] = read_f64();
    }
    finish_fixed(q, v.size(), kExpected);
    leave();
    return v;
  }

  KitCluster read_cluster() {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (ws() != '[') invalid_type(kExpected);
    enter();
    KitCluster c;
    Seq q;
    if (!next_element(q)) too_short(0, kExpected);
    // The array form's order is fixed: colour first, then the sample count.
    c.color_rgb = read_i64();
    if (!next_element(q)) too_short(1, kExpected);
    c.sample_count = read_i64();
    finish_fixed(q, 2, kExpected);
    leave();
    return c;
  }

  // A record with named fields, as an object or as an array of its values in field order.
  // `read_field(k)` reads the value of field k.
  void read_record(std::string_view name, std::string_view array_name,
                   std::initializer_list<std::string_view> fields,
                   const std::function<void(std::size_t)>& read_field) {
    // In the array form there must be exactly one element per field, in order. In the object form
    // keys may come in any order, unknown keys are skipped, a second occurrence of a known key
    // fails, and after the closing brace the first missing field in field order is reported,
    // positioned at that brace.
    const int c = ws();
    if (c == '[') {
      enter();
      Seq q;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!next_element(q)) too_short(k, array_name);
        read_field(k);
      }
      finish_fixed(q, fields.size(), array_name);
      leave();
      return;
    }
    if (c != '{') invalid_type(name);
    enter();
    std::vector<bool> have(fields.size(), false);
    Seq q;
    std::string key;
    while (next_key(q, key)) {
      std::size_t k = 0;
      while (k < fields.size() && fields.begin()[k] != key) ++k;
      if (k == fields.size()) {
        colon();
        skip_value();
        continue;
      }
      if (have[k]) {
        // The error is raised before the colon is read; repeats of unknown keys are never checked.
        ws();
        fail("duplicate field `" + key + "`");
      }
      colon();
      read_field(k);
      have[k] = true;
    }
    ++i_;
    leave();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!have[k]) fail("missing field `" + std::string(fields.begin()[k]) + "`");
    }
  }

  EvalCandidate read_candidate() {
    EvalCandidate cand;
    read_record("struct EvalCandidate", "struct EvalCandidate with 3 elements",
                {"sid", "category_id", "clusters"}, [&](std::size_t k) {
                  switch (k) {
                    case 0:
                      cand.sid = read_i64();
                      break;
                    case 1:
                      cand.category_id = read_i64();
                      break;
                    default:
                      cand.clusters = read_seq(&Reader::read_cluster);
                  }
                });
    return cand;
  }

  EvalRow read_row() {
    EvalRow row;
    read_record("struct EvalRow", "struct EvalRow with 5 elements",
                {"row_id", "image_path", "bbox_norm", "ground_truth_sid", "candidates"},
                [&](std::size_t k) {
                  switch (k) {
                    case 0:
                      row.row_id = read_string("a string");
                      break;
                    case 1:
                      row.image_path = read_string("path string");
                      break;
                    case 2:
                      row.bbox_norm = read_bbox();
                      break;
                    case 3:
                      row.ground_truth_sid = read_i64();
                      break;
                    default:
                      row.candidates = read_seq(&Reader::read_candidate);
                  }
                });
    return row;
  }

  // A view only: the text must outlive the Reader, which parse_eval_row keeps only for the length
  // of the call.
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 128;  // nesting allowed before "recursion limit exceeded"
};

}  // namespace

// Either returns the whole row or throws ParseError; no partly filled row is ever returned.
EvalRow parse_eval_row(std::string_view text) {
  return Reader(text).document();
}

}  // namespace choicebench
