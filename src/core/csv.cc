/*
 * Reads and writes CSV text as csv.h describes. Reader keeps one position into the borrowed text
 * and a record counter, and scans each record character by character with a single quoted flag.
 * write_record appends one line and quotes a field only when it must.
 */
#include "core/csv.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace tessary::csv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool ends_record(char c) {
  return c == '\n' || c == '\r';
}

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {
  if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
}

bool Reader::next(Record& out) {
  // Blank lines, whatever their line ends.
  while (pos_ < text_.size() && ends_record(text_[pos_])) ++pos_;
  // Once blank line ends are skipped, nothing left means the end, so trailing line ends never
  // yield an empty record.
  if (pos_ >= text_.size()) return false;

  out.number = ++count_;
  out.fields.clear();
  out.error.reset();
  std::string field;
  bool quoted = false;  // inside a quoted part of the field
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    // An unclosed quote runs to the end of the text, line ends included.
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (pos_ < text_.size() && text_[pos_] == '"') {
        field += '"';
        ++pos_;
      } else {
        quoted = false;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      out.fields.push_back(std::move(field));
      field.clear();
    } else if (ends_record(c)) {
      // CR LF is consumed as one record end.
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      break;
    } else {
      field += c;
    }
  }
  // The last field is always pushed, even when empty, so "a," gives two fields.
  out.fields.push_back(std::move(field));

  for (std::size_t i = 0; i < out.fields.size(); ++i) {
    if (!utf8::is_valid(out.fields[i])) {
      out.error = fmt::format("invalid UTF-8 in field {} of record {}", i + 1, out.number);
      out.fields.clear();
      break;
    }
  }
  return true;
}

void write_record(std::string& out, const std::vector<std::string_view>& fields) {
  // A single empty field written bare would be an empty line, which the reader skips, so it is
  // written as "".
  const bool lone_empty = fields.size() == 1 && fields.front().empty();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string_view f = fields[i];
    if (!lone_empty && !needs_quotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace tessary::csv
