// Reading a roster file the user picked: a workbook (XLSX, XLSM, XLS) or delimited UTF-8
// text (TSV, CSV, TXT), with or without a header row naming its columns.
//
// The reading only reads: it touches no database and changes no file. Rows come back in
// file order, as read: no shortcode is built, no duplicate removed, nothing validated.
// A file whose first row names a shortcode column is read by header; any other file is
// read positionally, shortcode in column A and up to five caption columns after it.
//
// Every failure is a tessary::Error with the text the user sees ("file is empty",
// "open xlsx {path}: {reason}", ...).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/payload.h"
#include "spreadsheet/workbook.h"

namespace tessary::rosters {

// The eleven fields a roster file's columns can fill, in record order.
enum class ImportField : uint8_t {
  Shortcode,
  Name,
  FirstName,
  LastName,
  Jersey,
  Position,
  Team,
  Conf,
  League,
  Prefix,
  Suffix,
};
inline constexpr std::size_t kImportFieldCount = 11;

// The zero-based column of each field, when the header row names one.
struct RosterImportColumns {
  std::array<std::optional<std::size_t>, kImportFieldCount> column;
  const std::optional<std::size_t>& operator[](ImportField f) const {
    return column[static_cast<std::size_t>(f)];
  }
};

struct RosterImportRow {
  std::array<std::optional<std::string>, kImportFieldCount> field;  // trimmed, never ""
  std::vector<std::string> cols;  // header-less layout: trimmed cells B to F
  const std::optional<std::string>& operator[](ImportField f) const {
    return field[static_cast<std::size_t>(f)];
  }
};

struct RosterImport {
  std::string source_kind;           // "xlsx" or "tsv"
  std::vector<std::string> headers;  // header mode: the header cells, trimmed and lower-cased
  std::vector<RosterImportRow> rows;
};

// Rows of untrimmed cell texts, the first of them column A.
using TextRows = std::vector<std::vector<std::string>>;

// The text a cell reads as: numbers in plain decimal (integral ones without fraction),
// booleans as "true"/"false", errors as "#Div0", "#NA" and the like.
std::string cell_text(const spreadsheet::Cell& cell);

// The rows of a sheet's used rectangle as text, rows whose cells are all empty left out.
TextRows sheet_rows_to_text(const spreadsheet::Range& range);

// Delimited text cut into rows: lines at LF (one CR before it dropped), blank and
// whitespace-only lines dropped, TAB-delimited when the first kept line holds a TAB and
// comma-delimited otherwise. A UTF-8 byte-order mark at the front is dropped.
TextRows split_delimited_text(std::string_view text);

// Full Unicode lower-casing of valid UTF-8.
std::string lower_text(std::string_view text);

RosterImportColumns map_roster_import_header(const std::vector<std::string>& cells);
RosterImportRow read_mapped_roster_row(const std::vector<std::string>& cells,
                                       const RosterImportColumns& columns);
// As above, taking the cells' texts instead of copying them.
RosterImportRow read_mapped_roster_row(std::vector<std::string>&& cells,
                                       const RosterImportColumns& columns);
RosterImportRow read_positional_roster_row(const std::vector<std::string>& cells);

// Maps already-read rows (the first one possibly a header) into the result.
RosterImport map_roster_rows(std::string source_kind, TextRows&& rows);

// Reads the file at `path`, choosing the reader by the lower-cased path's ending.
RosterImport read_roster_file(const std::string& path);

// The largest text file read; workbooks have the spreadsheet reader's own bounds.
inline constexpr std::uint64_t kMaxImportTextBytes = 64u << 20;

ipc::Json to_json(const RosterImport& import);
ipc::Json to_json(RosterImport&& import);

}  // namespace tessary::rosters
