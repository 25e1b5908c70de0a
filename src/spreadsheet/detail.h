// Shared pieces of the workbook readers: where the bytes come from, the bounded zip
// package, XML parsing, and the builder that turns positioned cells into a Range.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/error.h"
#include "spreadsheet/workbook.h"

namespace tessary::spreadsheet::detail {

// A failure that names the file's format for certain (an encrypted workbook, an XLS file
// older than BIFF8): the format trial reports it instead of moving on to the next format.
class Unsupported : public Error {
 public:
  using Error::Error;
};

// The workbook's bytes: a file on disk, or a buffer in memory.
struct Source {
  std::filesystem::path path;
  std::shared_ptr<const std::string> bytes;  // set for a buffer
  bool in_memory() const { return bytes != nullptr; }
  // The first n bytes (fewer when the input is shorter); empty when unreadable.
  std::string head(size_t n) const;
};

inline constexpr uint32_t kMaxRows = 1'048'576;
inline constexpr uint32_t kMaxCols = 16'384;

// A zip archive whose parts are read whole, each refused when it would inflate beyond
// kMaxPartBytes: the size in the directory is checked before inflating, and inflating stops
// as soon as the part grows past that size, in case the directory lies.
class ZipPackage {
 public:
  explicit ZipPackage(const Source& source);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  bool has(std::string_view name) const;
  // The whole part; throws when it is missing, too large or damaged.
  std::string read(std::string_view name) const;

 private:
  zip_t* zip_ = nullptr;
  std::shared_ptr<const std::string> keep_;
};

// An XML document parsed from a part; keeps the part's bytes, which pugixml parses in place.
struct XmlPart {
  std::string bytes;
  pugi::xml_document doc;
};
std::unique_ptr<XmlPart> parse_xml(std::string bytes, std::string_view part_name);

// The element name after its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// The first child element with the local name, or an empty node.
pugi::xml_node child_local(const pugi::xml_node& node, std::string_view name);

// Office Open XML relationships of one part: id -> (type, target resolved to a part name).
struct Relationship {
  std::string id, type, target;
};
std::vector<Relationship> read_relationships(const ZipPackage& zip, std::string_view part);
// "xl/workbook.xml" + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml"; "/" rooted
// targets are taken from the package root; ".." steps up.
std::string resolve_target(std::string_view source_part, std::string_view target);
// The main workbook part named by the package relationships, or `fallback`.
std::string office_document(const ZipPackage& zip, std::string_view fallback);
SheetKind sheet_kind_from_relationship(std::string_view type);

// Decodes Office Open XML's _xHHHH_ escapes (a character given by its UTF-16 code).
std::string decode_ooxml_escapes(std::string_view s);
// Appends the code point as UTF-8 (invalid ones as U+FFFD).
void append_utf8(std::string& out, uint32_t cp);
// UTF-16LE bytes as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const uint8_t* p, size_t units);

// A number as written in a part ("7", "1E+15", "-0"); false when it is not one.
bool parse_double(std::string_view s, double* out);

// An RK number of the binary formats: a 30-bit integer or the top of a double, perhaps
// divided by 100.
double rk_number(uint32_t rk);
// The error of a BIFF error code; false for a code that names none.
bool biff_error_code(uint8_t code, CellError* out);

// Collects the positioned cells of one sheet and builds its Range.
class RangeBuilder {
 public:
  // Storage the text cells may point into, kept alive by the Range.
  void share(std::shared_ptr<const void> strings) { shared_ = std::move(strings); }
  // Copies `s` into the range's own storage and returns the copy.
  std::string_view keep(std::string s);
  // Places a cell holding a value (empty cells are never added); a later cell at the same
  // position replaces an earlier one.
  void add(uint64_t row, uint64_t col, Cell cell);
  Range finish();

  // Refuses a sheet whose kept rows times its width exceed kMaxCells.
  static void check_size(uint64_t kept_rows, uint64_t width);

 private:
  struct Entry {
    uint32_t row, col;
    Cell cell;
  };
  std::vector<Entry> entries_;
  std::shared_ptr<const void> shared_;
  std::deque<std::string> own_;
};

std::unique_ptr<Workbook> open_xlsx(const Source& source);
std::unique_ptr<Workbook> open_xlsb(const Source& source);
std::unique_ptr<Workbook> open_ods(const Source& source);
std::unique_ptr<Workbook> open_xls(const Source& source);

// Whether an OLE2 compound file holds an encrypted Office Open XML package.
bool is_encrypted_package(const Source& source);

}  // namespace tessary::spreadsheet::detail
