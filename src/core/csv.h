// CSV text: comma-separated fields, double-quote quoting with doubled quotes inside, no
// escape or comment character.
//
// Reading: a record ends at a line feed, a carriage return or both; empty lines are
// skipped; records may have any number of fields; a quote opens a quoted field only at the
// start of a field (elsewhere it is an ordinary character), and what follows a closing
// quote up to the next comma belongs to the same field. Each record is checked for UTF-8
// on its own, so one bad record does not stop the reading. One UTF-8 byte-order mark at
// the very start of the text is skipped: spreadsheets save "CSV UTF-8" with one.
//
// Writing: a field is quoted only when it holds a comma, a quote, a carriage return or a
// line feed (and a record of one empty field, which would otherwise read as a blank line);
// records end with a line feed; no byte-order mark.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::csv {

struct Record {
  std::size_t number = 0;            // 1 for the first record, blank lines not counted
  std::vector<std::string> fields;   // empty when `error` is set
  std::optional<std::string> error;  // why the record cannot be delivered (invalid UTF-8)
};

class Reader {
 public:
  // Reads from `text`, which must outlive the reader.
  explicit Reader(std::string_view text);

  // The next record; false at the end of the text.
  bool next(Record& out);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
};

// Appends one record to `out`.
void write_record(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace tessary::csv
