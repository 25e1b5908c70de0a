// Workbooks made by the tests: zip packages, XLSB files from BIFF12 records, OLE2 compound
// files, and files converted by LibreOffice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <ostream>

#include "spreadsheet/workbook.h"

namespace tessary::spreadsheet {
// Cells print readably in test failures.
inline void PrintTo(const Cell& cell, std::ostream* os) {
  *os << cell.describe();
}
}  // namespace tessary::spreadsheet

namespace tessary::spreadsheet::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

// One expected cell of a range, at a position relative to its top-left cell.
struct At {
  uint32_t row, col;
  Cell cell;
};
// Checks each expected cell of the table against the range.
void expect_cells(const Range& range, const std::vector<At>& cells);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// A zip archive holding the parts, deflated.
void write_zip(const std::filesystem::path& path, const Parts& parts);

// An OLE2 compound file holding the streams.
void write_ole(const std::filesystem::path& path, const Parts& streams);

// The package parts of an XLSX workbook with the given sheets (name, sheet XML) and
// shared-strings XML (none when empty).
Parts xlsx_parts(const std::vector<std::pair<std::string, std::string>>& sheets,
                 const std::string& shared_strings = {});

// BIFF12 records, as the XLSB fixture builder writes them.
class Biff12 {
 public:
  Biff12& record(uint32_t type, const std::string& data = {});
  static std::string u32(uint32_t v);
  static std::string f64(double v);
  static std::string wide(const std::string& ascii);  // XLWideString of ASCII text
  static std::string cell(uint32_t col);              // column, style 0
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// What reading a workbook cost: the time taken and the growth of peak resident memory.
struct Cost {
  std::chrono::milliseconds time;
  uint64_t peak_growth_bytes;
};
Cost measure(const std::function<void()>& work);

// LibreOffice's conversions of one flat ODS text to the formats given ("xlsx", "xls",
// "ods"), made once and kept in the build tree for every test process that asks again.
std::vector<std::filesystem::path> libreoffice_convert(const std::string& fods,
                                                       const std::vector<std::string>& formats);

}  // namespace tessary::spreadsheet::testing
