// Reading spreadsheet workbooks: XLSX/XLSM, XLS (BIFF8), XLSB and ODS.
//
// Workbooks arrive from outside (a school office, a league), so every reader treats its
// input as hostile: record lengths and offsets are checked against their stream, zip parts
// are bounded before they are inflated, nothing recurses on the input's nesting, and a
// sheet too large to hold is refused. Every failure is a tessary::Error carrying a text
// meant for the user ("workbook is encrypted", "sheet is too large: …").
//
// A sheet reads as the rectangle spanning every cell that holds a value. Rows are kept
// sparse: rows inside the rectangle that hold nothing cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::spreadsheet {

namespace detail {
class RangeBuilder;
}

enum class Format { Xls, Xlsx, Xlsb, Ods };

enum class CellKind : uint8_t {
  Empty,
  Text,
  Int,
  Float,
  Bool,
  DateTime,     // a date or time held as a serial day number (number())
  DateTimeIso,  // a date, time or duration held as ISO 8601 text (text())
  Error,
};

// The error values a cell can hold.
enum class CellError : uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// The error as a spreadsheet shows it ("#DIV/0!"), and back; nullopt-like false when the
// text names no error.
std::string_view error_text(CellError e);
bool parse_error_text(std::string_view text, CellError* out);

// One cell. Text cells point into storage owned by the Range they came from.
class Cell {
 public:
  Cell() = default;
  static Cell text(std::string_view s) { return with_text(CellKind::Text, s); }
  static Cell iso(std::string_view s) { return with_text(CellKind::DateTimeIso, s); }
  static Cell integer(int64_t v) {
    Cell c(CellKind::Int);
    c.i_ = v;
    return c;
  }
  static Cell number(double v) {
    Cell c(CellKind::Float);
    c.d_ = v;
    return c;
  }
  static Cell date_serial(double v) {
    Cell c(CellKind::DateTime);
    c.d_ = v;
    return c;
  }
  static Cell boolean(bool v) {
    Cell c(CellKind::Bool);
    c.small_ = v ? 1 : 0;
    return c;
  }
  static Cell error(CellError e) {
    Cell c(CellKind::Error);
    c.small_ = static_cast<uint8_t>(e);
    return c;
  }

  CellKind kind() const { return kind_; }
  bool empty() const { return kind_ == CellKind::Empty; }
  // Text and DateTimeIso cells.
  std::string_view text() const { return {s_, len_}; }
  int64_t integer() const { return i_; }
  // Float and DateTime cells.
  double number() const { return d_; }
  bool boolean() const { return small_ != 0; }
  CellError error() const { return static_cast<CellError>(small_); }

  // A readable form for logs and test failures: `text "ab"`, `float 7.5`, `error #N/A`.
  std::string describe() const;

 private:
  explicit Cell(CellKind k) : kind_(k) {}
  static Cell with_text(CellKind k, std::string_view s) {
    Cell c(k);
    c.s_ = s.data();
    c.len_ = static_cast<uint32_t>(s.size());
    return c;
  }

  CellKind kind_ = CellKind::Empty;
  uint8_t small_ = 0;
  uint32_t len_ = 0;
  union {
    const char* s_ = nullptr;
    int64_t i_;
    double d_;
  };
};

bool operator==(const Cell& a, const Cell& b);

// The used rectangle of a sheet. Positions are 0-based; row(r) and at(r, c) are relative
// to the rectangle's top-left cell.
class Range {
 public:
  Range() = default;
  Range(Range&&) = default;
  Range& operator=(Range&&) = default;
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;

  bool empty() const { return height_ == 0; }
  uint32_t first_row() const { return first_row_; }  // absolute, of the top-left cell
  uint32_t first_col() const { return first_col_; }
  uint32_t height() const { return height_; }
  uint32_t width() const { return width_; }

  // The cells of relative row r, `width()` of them; null for a row holding nothing.
  const Cell* row(uint32_t r) const;
  // The cell at relative (r, c); an empty cell outside the kept rows or the rectangle.
  const Cell& at(uint32_t r, uint32_t c) const;
  // The number of rows that hold at least one value.
  size_t kept_rows() const { return rows_.size(); }

 private:
  friend class detail::RangeBuilder;
  struct Row {
    uint32_t index;  // relative
    std::vector<Cell> cells;
  };
  uint32_t first_row_ = 0, first_col_ = 0, height_ = 0, width_ = 0;
  std::vector<Row> rows_;  // ascending index
  std::shared_ptr<const void> shared_strings_;
  std::deque<std::string> own_strings_;
};

enum class SheetKind { Worksheet, ChartSheet, MacroSheet, DialogSheet };

struct SheetInfo {
  std::string name;
  SheetKind kind = SheetKind::Worksheet;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  Format format() const { return format_; }
  // The sheets in workbook order, hidden ones in their place.
  const std::vector<SheetInfo>& sheets() const { return sheets_; }
  // The used rectangle of sheet `index` (of sheets()); a chart sheet reads as empty.
  virtual Range read(size_t index) const = 0;

 protected:
  explicit Workbook(Format f) : format_(f) {}
  Format format_;
  std::vector<SheetInfo> sheets_;
};

// Opens a workbook. The extension exactly as written picks the format: "xls" is XLS,
// "xlsx" and "xlsm" XLSX, "xlsb" XLSB, "ods" ODS. Any other extension (other letter case
// included) tries XLS, XLSX, XLSB and ODS in that order by content and keeps the first that
// opens, failing with "Cannot detect file format" when none does.
std::unique_ptr<Workbook> open(const std::filesystem::path& path);

// Opens a workbook held in memory as the given format (the fuzz entry points use it).
std::unique_ptr<Workbook> open_bytes(Format format, std::string bytes);

// The bounds applied to untrusted workbooks.
inline constexpr uint64_t kMaxCells = 50'000'000;      // kept rows × width of one sheet
inline constexpr uint64_t kMaxPartBytes = 256u << 20;  // one zip part or OLE stream, inflated

}  // namespace tessary::spreadsheet
