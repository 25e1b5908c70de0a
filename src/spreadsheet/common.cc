/*
 * Shared pieces of the spreadsheet readers. Error names, Cell description and equality, and Range
 * lookup serve every format. The detail helpers read a source, open it as a zip package with a
 * per-part size limit, and parse parts as XML. They also resolve relationship targets and decode
 * UTF-16, _xHHHH_ escapes, numbers, RK values and error codes. A reader adds cells to a
 * RangeBuilder as it meets them and calls finish once at the end.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "spreadsheet/detail.h"

namespace tessary::spreadsheet {

namespace {
struct ErrorName {
  CellError kind;
  std::string_view text;
};
constexpr ErrorName kErrorNames[] = {
    {CellError::Div0, "#DIV/0!"},  {CellError::NA, "#N/A"},
    {CellError::Name, "#NAME?"},   {CellError::Null, "#NULL!"},
    {CellError::Num, "#NUM!"},     {CellError::Ref, "#REF!"},
    {CellError::Value, "#VALUE!"}, {CellError::GettingData, "#GETTING_DATA"},
};
}  // namespace

std::string_view error_text(CellError e) {
  for (const auto& n : kErrorNames) {
    if (n.kind == e) return n.text;
  }
  return "#?";
}

// An exact, case-sensitive match against the same table; with no match, out is left untouched.
bool parse_error_text(std::string_view text, CellError* out) {
  for (const auto& n : kErrorNames) {
    if (n.text == text) {
      *out = n.kind;
      return true;
    }
  }
  return false;
}

std::string Cell::describe() const {
  switch (kind_) {
    case CellKind::Empty:
      return "empty";
    case CellKind::Text:
      return fmt::format("text \"{}\"", text());
    case CellKind::Int:
      return fmt::format("int {}", i_);
    case CellKind::Float:
      return fmt::format("float {}", d_);
    case CellKind::Bool:
      return small_ ? "bool true" : "bool false";
    case CellKind::DateTime:
      return fmt::format("date serial {}", d_);
    case CellKind::DateTimeIso:
      return fmt::format("date \"{}\"", text());
    case CellKind::Error:
      return fmt::format("error {}", error_text(error()));
  }
  return "?";
}

// Cells of different kinds never compare equal, so Int 1 and Float 1.0 differ. Float and DateTime
// use ==, so a NaN differs from itself.
bool operator==(const Cell& a, const Cell& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CellKind::Empty:
      return true;
    case CellKind::Text:
    case CellKind::DateTimeIso:
      return a.text() == b.text();
    case CellKind::Int:
      return a.integer() == b.integer();
    case CellKind::Float:
    case CellKind::DateTime:
      return a.number() == b.number();
    case CellKind::Bool:
      return a.boolean() == b.boolean();
    case CellKind::Error:
      return a.error() == b.error();
  }
  return false;
}

// Binary search over rows_, which finish keeps in ascending index order. The index is relative to
// the range's first row; a row with no cells is absent and gives nullptr.
const Cell* Range::row(uint32_t r) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), r,
                             [](const Row& row, uint32_t v) { return row.index < v; });
  if (it == rows_.end() || it->index != r) return nullptr;
  return it->cells.data();
}

const Cell& Range::at(uint32_t r, uint32_t c) const {
  static const Cell kEmpty = Cell();
  // Columns are relative to the first column as well. A column past the width, or an absent row,
  // gives the shared empty cell.
  if (c >= width_) return kEmpty;
  const Cell* cells = row(r);
  return cells ? cells[c] : kEmpty;
}

}  // namespace tessary::spreadsheet

namespace tessary::spreadsheet::detail {

std::string Source::head(size_t n) const {
  if (bytes) return bytes->substr(0, n);
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // A file shorter than n, or one that cannot be opened, gives fewer bytes, down to an empty
  // string.
  out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

ZipPackage::ZipPackage(const Source& source) {
  zip_error_t error;
  zip_error_init(&error);
  if (source.in_memory()) {
    // The buffer source neither copies nor frees the bytes, so keep_ holds them for as long as the
    // archive lives.
    keep_ = source.bytes;
    zip_source_t* src = zip_source_buffer_create(keep_->data(), keep_->size(), 0, &error);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
      // If opening fails the source still belongs to this code; on success the archive owns it.
      if (!zip_) zip_source_free(src);
    }
  } else {
    int code = 0;
    zip_ = zip_open(source.path.c_str(), ZIP_RDONLY, &code);
    if (!zip_) zip_error_init_with_code(&error, code);
  }
  if (!zip_) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error(fmt::format("cannot open the zip archive: {}", text));
  }
  zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
  if (zip_) zip_discard(zip_);
}

bool ZipPackage::has(std::string_view name) const {
  std::string n(name);
  return zip_name_locate(zip_, n.c_str(), ZIP_FL_NOCASE) >= 0;
}

std::string ZipPackage::read(std::string_view name) const {
  std::string n(name);
  zip_int64_t index = zip_name_locate(zip_, n.c_str(), ZIP_FL_NOCASE);
  if (index < 0) throw Error(fmt::format("part {} is missing", name));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE)) {
    throw Error(fmt::format("part {}: {}", name, zip_strerror(zip_)));
  }
  auto too_large = [&] {
    return Error(
        fmt::format("part {} is too large: over {} MiB uncompressed", name, kMaxPartBytes >> 20));
  };
  // The directory's size is checked before anything is reserved or read.
  if (st.size > kMaxPartBytes) throw too_large();
  zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!file) throw Error(fmt::format("part {}: {}", name, zip_strerror(zip_)));
  std::string out;
  out.reserve(static_cast<size_t>(st.size));
  char buffer[65536];
  for (;;) {
    zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      throw Error(fmt::format("part {}: {}", name, text));
    }
    if (got == 0) break;
    if (out.size() + static_cast<size_t>(got) > st.size) {
      // More than the directory promised (and checked against the limit): a lying entry.
      zip_fclose(file);
      throw Error(fmt::format("part {} is damaged: larger than its directory entry says", name));
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  zip_fclose(file);
  return out;
}

// pugixml parses the bytes in place, so the document points into them. Both live in one
// heap-allocated XmlPart, and the unique_ptr keeps that buffer from moving.
std::unique_ptr<XmlPart> parse_xml(std::string bytes, std::string_view part_name) {
  auto part = std::make_unique<XmlPart>();
  part->bytes = std::move(bytes);
  // Whitespace-only text is kept: a cell may hold just spaces.
  auto result = part->doc.load_buffer_inplace(part->bytes.data(), part->bytes.size(),
                                              pugi::parse_default | pugi::parse_ws_pcdata);
  if (!result) {
    throw Error(fmt::format("{}: invalid XML: {} at offset {}", part_name, result.description(),
                            result.offset));
  }
  return part;
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view n = node.name();
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Returns the first element child with that local name, or an empty node (which tests false) when
// none matches.
pugi::xml_node child_local(const pugi::xml_node& node, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

// Turns a target into a package path without a leading slash. Relative targets start from the
// source's folder: from "xl/drawings/d1.xml", "../media/a.png" gives "xl/media/a.png".
// "/xl/styles.xml" gives "xl/styles.xml". A ".." at the top is dropped, and empty and "." segments
// are skipped.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::vector<std::string> parts;
  auto push_path = [&](std::string_view p) {
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      std::string_view seg = p.substr(start, slash - start);
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.emplace_back(seg);
      }
      start = slash + 1;
    }
  };
  if (target.empty() || target.front() != '/') {
    auto slash = source_part.rfind('/');
    if (slash != std::string_view::npos) push_path(source_part.substr(0, slash));
  }
  push_path(target);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The rels part sits in a _rels folder beside the part: "xl/workbook.xml" uses
// "xl/_rels/workbook.xml.rels", and "" uses "_rels/.rels". External targets are left out.
std::vector<Relationship> read_relationships(const ZipPackage& zip, std::string_view part) {
  std::string rels_name;
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) {
    rels_name = fmt::format("_rels/{}.rels", part);
  } else {
    rels_name = fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
  }
  std::vector<Relationship> out;
  if (!zip.has(rels_name)) return out;
  auto xml = parse_xml(zip.read(rels_name), rels_name);
  auto root = child_local(xml->doc, "Relationships");
  for (auto r = root.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r) != "Relationship") continue;
    std::string_view mode = r.attribute("TargetMode").value();
    if (mode == "External") continue;
    out.push_back({r.attribute("Id").value(), r.attribute("Type").value(),
                   resolve_target(part, r.attribute("Target").value())});
  }
  return out;
}

// Takes the first package relationship whose type ends in /officeDocument, or fallback when there
// is none.
std::string office_document(const ZipPackage& zip, std::string_view fallback) {
  for (const auto& r : read_relationships(zip, "")) {
    std::string_view type = r.type;
    if (type.ends_with("/officeDocument")) return r.target;
  }
  return std::string(fallback);
}

// Any type without one of these suffixes counts as a worksheet.
SheetKind sheet_kind_from_relationship(std::string_view type) {
  if (type.ends_with("/chartsheet")) return SheetKind::ChartSheet;
  if (type.ends_with("/dialogsheet")) return SheetKind::DialogSheet;
  if (type.ends_with("/xlMacrosheet") || type.ends_with("/xlIntlMacrosheet")) {
    return SheetKind::MacroSheet;
  }
  return SheetKind::Worksheet;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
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

std::string utf16le_to_utf8(const uint8_t* p, size_t units) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = p[2 * i] | (uint32_t{p[2 * i + 1]} << 8);
    // A high surrogate is paired only when a next unit exists and is a low surrogate: D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone surrogate becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t v = p[2 * i + 2] | (uint32_t{p[2 * i + 3]} << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of an escape "_xHHHH_" at s[i], or -1.
int escape_at(std::string_view s, size_t i) {
  // Needs all seven characters inside s, with hex digits of either case, so an escape cut off at
  // the end stays plain text.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}
}  // namespace

std::string decode_ooxml_escapes(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int u = escape_at(s, i);
    // Text that is not a complete escape is copied byte by byte, so "_x004G_" stays literal.
    if (u < 0) {
      out += s[i++];
      continue;
    }
    i += 7;
    uint32_t cp = static_cast<uint32_t>(u);
    // A high-surrogate escape followed by a low-surrogate escape forms one code point; a high
    // surrogate left unpaired becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int low = escape_at(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 7;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

bool parse_double(std::string_view s, double* out) {
  // Surrounding spaces, tabs and newlines are ignored, and one leading '+' is dropped because
  // from_chars rejects it. The rest must parse completely, so "12abc" is refused.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; a stored number that large is
    // infinite in effect, one that small is zero.
    *out = 0;
    return end == s.data() + s.size();
  }
  return ec == std::errc() && end == s.data() + s.size();
}

// Bit 1 chooses the form. When set, the upper 30 bits are a signed integer; when clear, they are a
// double's top 30 bits. Bit 0 then divides by 100: (12345 << 2) | 3 gives 123.45.
double rk_number(uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

// An unknown byte returns false and leaves out untouched.
bool biff_error_code(uint8_t code, CellError* out) {
  static constexpr std::pair<uint8_t, CellError> kCodes[] = {
      {0x00, CellError::Null}, {0x07, CellError::Div0},       {0x0F, CellError::Value},
      {0x17, CellError::Ref},  {0x1D, CellError::Name},       {0x24, CellError::Num},
      {0x2A, CellError::NA},   {0x2B, CellError::GettingData}};
  for (auto [c, e] : kCodes) {
    if (c == code) {
      *out = e;
      return true;
    }
  }
  return false;
}

// Stores s in own_, which finish hands to the Range, and returns a view of the stored string.
std::string_view RangeBuilder::keep(std::string s) {
  own_.push_back(std::move(s));
  return own_.back();
}

// Empty cells are dropped, so they never widen the range. The cell limit counts every added entry,
// duplicates included.
void RangeBuilder::add(uint64_t row, uint64_t col, Cell cell) {
  if (cell.empty()) return;
  if (row >= kMaxRows || col >= kMaxCols) {
    throw Error(fmt::format("cell position out of range: row {}, column {}", row + 1, col + 1));
  }
  if (entries_.size() >= kMaxCells) {
    throw Error(fmt::format("sheet is too large: over {} cells", kMaxCells));
  }
  entries_.push_back({static_cast<uint32_t>(row), static_cast<uint32_t>(col), cell});
}

void RangeBuilder::check_size(uint64_t kept_rows, uint64_t width) {
  // Dividing instead of multiplying keeps rows × width from overflowing.
  if (width != 0 && kept_rows > kMaxCells / width) {
    throw Error(fmt::format("sheet is too large: {} rows × {} columns", kept_rows, width));
  }
}

// Packs the cells into a block bounded by the rows and columns seen. For example, cells at (5, 2),
// (5, 4) and (7, 3) give first row 5, first column 2, height 3, width 3, and stored rows 0 and 2.
Range RangeBuilder::finish() {
  Range range;
  range.shared_strings_ = std::move(shared_);
  range.own_strings_ = std::move(own_);
  if (entries_.empty()) return range;
  // The stable sort keeps cells at the same position in insertion order, which lets the later one
  // win below.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  uint32_t min_col = kMaxCols, max_col = 0;
  uint64_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    min_col = std::min(min_col, entries_[i].col);
    max_col = std::max(max_col, entries_[i].col);
    if (i == 0 || entries_[i].row != entries_[i - 1].row) ++kept;
  }
  uint32_t width = max_col - min_col + 1;
  check_size(kept, width);
  range.first_row_ = entries_.front().row;
  range.first_col_ = min_col;
  range.height_ = entries_.back().row - entries_.front().row + 1;
  range.width_ = width;
  range.rows_.reserve(kept);
  for (const auto& e : entries_) {
    uint32_t rel = e.row - range.first_row_;
    if (range.rows_.empty() || range.rows_.back().index != rel) {
      range.rows_.push_back({rel, std::vector<Cell>(width)});
    }
    range.rows_.back().cells[e.col - min_col] = e.cell;  // the later of equal positions wins
  }
  // Swapping with an empty vector frees the entries' memory, not just their contents.
  std::vector<Entry>().swap(entries_);
  return range;
}

}  // namespace tessary::spreadsheet::detail
