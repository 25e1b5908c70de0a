// Writing a roster table the caller composed (an optional header and rows of cell texts)
// to a file: TAB-separated text for the captioning product, or a one-sheet XLSX workbook
// for people.
//
// Nothing here reads the database or changes a cell's text beyond what the format needs:
// the TSV turns TAB, CR and LF inside a cell into spaces and does nothing else (no quoting,
// no prefix against formula evaluation: column A is read literally as a shortcode); the
// workbook holds every cell as a string cell, never a formula or a number.
//
// Both files are written under a temporary name in the destination folder and renamed
// into place, so a failed or killed export leaves the previous file as it was. Failures
// are tessary::Error with the text the user sees.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::rosters {

using ExportRow = std::vector<std::string>;

// Appends one TSV line: the cells with TAB, CR and LF replaced by spaces, joined by TAB,
// then LF. No cells give a line that is LF alone.
void write_tsv_line(std::string& out, const ExportRow& cells);

// The whole TSV text: the header line when `header` has a cell, then one line per row.
std::string roster_tsv(const ExportRow& header, const std::vector<ExportRow>& rows);

// Writes the TSV file. Fails with "TSV path is empty" and
// "write {path}: {reason} (os error {n})".
void export_roster_tsv(const std::string& path, const ExportRow& header,
                       const std::vector<ExportRow>& rows);

// Builds the workbook (bold header in row 1, string cells, fitted column widths) and
// saves it to `path`. Fails with "XLSX path is empty", "xlsx header col {i}: {reason}",
// "xlsx row {n} col {i}: {reason}" (n the position in `rows`) and
// "save xlsx {path}: {reason}"; nothing is written at `path` after a failure.
void write_roster_xlsx(const std::string& path, const ExportRow& header,
                       const std::vector<ExportRow>& rows);

// The display width of a text in character cells: East Asian wide and full-width
// characters count two, combining marks none, every other character one.
std::size_t display_width(std::string_view utf8);

// The column width set for a column whose widest text is `text_width` cells wide: that
// plus a small margin, at most 255 (the format's limit).
double xlsx_column_width(std::size_t text_width);

}  // namespace tessary::rosters
