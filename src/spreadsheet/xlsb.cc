// XLSB: the Office Open XML package with BIFF12 binary records in place of XML parts.
// Every record and field is checked against the part that holds it.
#include <cstring>
#include <optional>

#include "spreadsheet/detail.h"

namespace tessary::spreadsheet::detail {
namespace {

// BIFF12 record types. In read(), types 2 to 11 and 62 are cell records, 0 sets the row, and every
// other type is skipped.
constexpr uint32_t kRowHdr = 0, kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5,
                   kCellSt = 6, kCellIsst = 7, kFmlaString = 8, kFmlaNum = 9, kFmlaBool = 10,
                   kFmlaError = 11, kCellRString = 62, kSstItem = 19, kBundleSh = 156;

// data points into the part string, which must outlive the record.
struct Record {
  uint32_t type;
  const uint8_t* data;
  size_t size;
};

class Records {
 public:
  explicit Records(const std::string& part)
      : p_(reinterpret_cast<const uint8_t*>(part.data())), end_(p_ + part.size()) {}
  // Type and size are variable-length, 7 bits a byte, low bits first, high bit meaning another
  // byte follows: at most 2 bytes for the type, 4 for the size. Example: type bytes 0x9C 0x01 give
  // 0x1C | 1 << 7 = 156.
  std::optional<Record> next() {
    if (p_ == end_) return std::nullopt;
    uint32_t type = 0;
    for (int i = 0;; ++i) {
      if (p_ == end_ || i == 2) throw Error("truncated record header");
      uint8_t b = *p_++;
      type |= uint32_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    uint32_t size = 0;
    for (int i = 0;; ++i) {
      if (p_ == end_ || i == 4) throw Error("truncated record header");
      uint8_t b = *p_++;
      size |= uint32_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    // Checked against the bytes left, so p_ never passes end_.
    if (size > static_cast<size_t>(end_ - p_)) {
      throw Error(fmt::format("record {} runs past the end of its part", type));
    }
    Record r{type, p_, size};
    p_ += size;
    return r;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Bounds-checked reads from one record's data.
class Fields {
 public:
  // Keeps a reference to the record, which must outlive it. Each read advances pos_, and pos_
  // never exceeds the record size.
  explicit Fields(const Record& r) : r_(r) {}
  const uint8_t* take(size_t n) {
    if (n > r_.size - pos_) throw Error(fmt::format("record {} is too short", r_.type));
    const uint8_t* p = r_.data + pos_;
    pos_ += n;
    return p;
  }
  uint8_t u8() { return *take(1); }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  double f64() {
    double d;
    std::memcpy(&d, take(8), 8);
    return d;
  }
  // XLWideString: a 32-bit character count, then UTF-16LE; a nullable one may be absent.
  std::string wide_string(bool nullable = false) {
    uint32_t cch = u32();
    if (nullable && cch == 0xFFFFFFFF) return {};
    // The count is checked against the bytes left before it is doubled. Example: cch 0x80000000
    // with 20 bytes left is refused.
    if (cch > (r_.size - pos_) / 2) throw Error(fmt::format("record {} is too short", r_.type));
    return utf16le_to_utf8(take(size_t{cch} * 2), cch);
  }

 private:
  const Record& r_;
  size_t pos_ = 0;
};

class XlsbWorkbook : public Workbook {
 public:
  explicit XlsbWorkbook(const Source& source) : Workbook(Format::Xlsb), zip_(source) {
    // The workbook part must end in ".bin", so an XLSX package fails here, and open's content
    // probing moves on to the next format.
    std::string workbook = office_document(zip_, "xl/workbook.bin");
    if (!std::string_view(workbook).ends_with(".bin")) throw Error("not an XLSB workbook");
    std::string data = zip_.read(workbook);
    auto rels = read_relationships(zip_, workbook);
    Records records(data);
    while (auto r = records.next()) {
      if (r->type != kBundleSh) continue;
      Fields f(*r);
      f.u32();  // visibility
      f.u32();  // tab id
      // BundleSh: visibility, tab id, relationship id, name. The part comes from the relationship
      // with that id; when several match, the last wins. With none, the part stays empty and
      // read() throws.
      std::string rid = f.wide_string(true);
      SheetInfo info{f.wide_string(), SheetKind::Worksheet};
      std::string part;
      for (const auto& rel : rels) {
        if (rel.id == rid) {
          info.kind = sheet_kind_from_relationship(rel.type);
          part = rel.target;
        }
      }
      sheets_.push_back(std::move(info));
      parts_.push_back(std::move(part));
    }
    for (const auto& rel : rels) {
      // The last relationship whose type ends in "/sharedStrings" gives the shared string part.
      if (std::string_view(rel.type).ends_with("/sharedStrings")) shared_part_ = rel.target;
    }
  }

  // Reads the whole sheet part on each call. A row header sets the row for the cell records after
  // it; each cell record starts with its column and 4 bytes of style and flags.
  Range read(size_t index) const override {
    if (index >= sheets_.size()) throw Error(fmt::format("no sheet {}", index));
    RangeBuilder builder;
    if (sheets_[index].kind == SheetKind::ChartSheet) return builder.finish();
    if (parts_[index].empty()) {
      throw Error(fmt::format("sheet '{}' has no part in the package", sheets_[index].name));
    }
    std::string data = zip_.read(parts_[index]);
    // Loaded at the first shared-string cell and given to the range; a sheet without such cells
    // never reads the part.
    std::shared_ptr<const std::vector<std::string>> strings;
    Records records(data);
    uint32_t row = 0;
    while (auto r = records.next()) {
      if (r->type == kRowHdr) {
        Fields f(*r);
        row = f.u32();
        continue;
      }
      // Skips everything outside types 2 to 11 except 62.
      if (r->type < kCellRk || (r->type > kFmlaError && r->type != kCellRString)) continue;
      Fields f(*r);
      uint32_t col = f.u32();
      f.u32();  // style and flags
      Cell cell;
      CellError e;
      switch (r->type) {
        case kCellRk:
          cell = Cell::number(rk_number(f.u32()));
          break;
        case kCellError:
        case kFmlaError:
          if (biff_error_code(f.u8(), &e)) cell = Cell::error(e);
          break;
        case kCellBool:
        case kFmlaBool:
          cell = Cell::boolean(f.u8() != 0);
          break;
        case kCellReal:
        case kFmlaNum:
          cell = Cell::number(f.f64());
          break;
        case kCellSt:
        case kFmlaString:
          cell = Cell::text(builder.keep(f.wide_string()));
          break;
        case kCellRString:
          // One flags byte precedes the text; the formatting runs after it are not read.
          f.u8();  // rich-text flags
          cell = Cell::text(builder.keep(f.wide_string()));
          break;
        case kCellIsst: {
          if (!strings) {
            strings = shared_strings();
            builder.share(strings);
          }
          uint32_t i = f.u32();
          if (i >= strings->size()) {
            throw Error(fmt::format("shared string index {} out of range", i));
          }
          cell = Cell::text((*strings)[i]);
          break;
        }
        default:
          break;
      }
      builder.add(row, col, cell);
    }
    return builder.finish();
  }

 private:
  // An empty set when the package names no shared-string part. Each item is a flags byte, then the
  // text; the bytes after it are not read.
  std::shared_ptr<const std::vector<std::string>> shared_strings() const {
    auto out = std::make_shared<std::vector<std::string>>();
    if (shared_part_.empty()) return out;
    std::string data = zip_.read(shared_part_);
    Records records(data);
    while (auto r = records.next()) {
      if (r->type != kSstItem) continue;
      Fields f(*r);
      f.u8();  // rich-text and phonetic flags; the runs follow the text
      out->push_back(f.wide_string());
    }
    return out;
  }

  // Kept open so read() and shared_strings() can fetch parts on demand.
  ZipPackage zip_;
  std::vector<std::string> parts_;
  std::string shared_part_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsb(const Source& source) {
  return std::make_unique<XlsbWorkbook>(source);
}

}  // namespace tessary::spreadsheet::detail
