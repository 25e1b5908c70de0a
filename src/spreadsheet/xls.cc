// XLS: BIFF8 records in the "Workbook" stream of an OLE2 compound file. Every record
// length and offset is checked against the stream.
#include <cstring>
#include <optional>

#include "spreadsheet/compound_file.h"
#include "spreadsheet/detail.h"

namespace tessary::spreadsheet::detail {
namespace {

// Record type numbers of BIFF8. read_globals and read act only on these; every other type is
// stepped over by its length without being looked at.
constexpr uint16_t kBof = 0x0809, kEof = 0x000A, kFilePass = 0x002F, kBoundSheet = 0x0085,
                   kSst = 0x00FC, kContinue = 0x003C, kLabelSst = 0x00FD, kLabel = 0x0204,
                   kNumber = 0x0203, kRk = 0x027E, kMulRk = 0x00BD, kBoolErr = 0x0205,
                   kFormula = 0x0006, kString = 0x0207;

// Thrown as Unsupported from three places: a bare pre-compound-file BIFF stream, a compound file
// holding "Book" but no "Workbook", and a globals BOF whose version is not 0x0600.
const char kOldXls[] = "XLS files older than Excel 97 are not supported";

// Little-endian: the bytes 0x34, 0x12 give 0x1234. Callers must have checked that both bytes lie
// inside the record.
uint16_t u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t u32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// memcpy avoids an unaligned or type-punned load; the eight bytes are taken in host byte order.
double f64(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// offset is past the 4-byte header (type, then length), so offset - 4 is where the record starts,
// as the error messages report it.
struct Record {
  uint16_t type;
  size_t offset;  // of the record's data in the stream
  size_t size;
};

// Walks the records of a stream; each record's data lies wholly within the stream.
class Records {
 public:
  // Keeps a reference to the stream, which must outlive the walker; pos must sit on a record
  // header.
  Records(const std::string& stream, size_t pos) : s_(stream), pos_(pos) {}
  // The length field is 16 bits, so one record holds at most 65535 bytes. Example: stream of 100
  // bytes, pos 90, length 8 gives data at 94 to 102, past the end, so it throws. pos_ moves only
  // after both checks pass.
  std::optional<Record> next() {
    if (pos_ >= s_.size()) return std::nullopt;
    if (s_.size() - pos_ < 4) throw Error(fmt::format("truncated record at offset {}", pos_));
    const auto* p = reinterpret_cast<const uint8_t*>(s_.data()) + pos_;
    Record r{u16(p), pos_ + 4, u16(p + 2)};
    // The earlier check guarantees r.offset <= s_.size(), so this subtraction cannot wrap.
    if (r.size > s_.size() - r.offset) {
      throw Error(fmt::format("record at offset {} runs past the end of the stream", pos_));
    }
    pos_ = r.offset + r.size;
    return r;
  }
  // The record that next() would give, without moving on.
  std::optional<Record> peek() {
    // A malformed following record throws here just as next() would, with the position restored
    // first.
    size_t keep = pos_;
    auto r = next();
    pos_ = keep;
    return r;
  }

 private:
  const std::string& s_;
  size_t pos_;
};

// A record with its CONTINUE records, read as one run of bytes except that character data
// crossing into a CONTINUE record restarts there with a new option byte.
class ContinuedReader {
 public:
  // Each CONTINUE record directly after `first` is consumed from `records`, so the caller's loop
  // resumes after the last one. The segments point into `stream`, which must outlive the reader.
  ContinuedReader(const std::string& stream, const Record& first, Records& records) {
    const auto* base = reinterpret_cast<const uint8_t*>(stream.data());
    segments_.push_back({base + first.offset, first.size});
    while (auto r = records.peek()) {
      if (r->type != kContinue) break;
      records.next();
      segments_.push_back({base + r->offset, r->size});
    }
  }

  bool at_end() {
    // Zero-length CONTINUE segments are dropped first, so they never count as data left.
    skip_empty();
    return index_ >= segments_.size();
  }

  // Crosses segment boundaries as plain bytes, with no option byte; a null `out` only advances.
  // Example: segments of 3 and 5 bytes, pos 2, n 4: takes 1 byte, then 3 from the next segment.
  // Throws if fewer than n bytes remain.
  void read(uint8_t* out, size_t n) {
    while (n > 0) {
      skip_empty();
      if (index_ >= segments_.size()) throw Error("string data runs past its record");
      size_t take = std::min(n, segments_[index_].second - pos_);
      if (out) {
        std::memcpy(out, segments_[index_].first + pos_, take);
        out += take;
      }
      pos_ += take;
      n -= take;
    }
  }
  // The count is 64-bit so that runs * 4 + ext from rich_string cannot wrap before it is checked
  // against the data.
  void skip(uint64_t n) {
    while (n > 0) {
      skip_empty();
      if (index_ >= segments_.size()) throw Error("string data runs past its record");
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, segments_[index_].second - pos_));
      pos_ += take;
      n -= take;
    }
  }
  uint8_t byte() {
    uint8_t b;
    read(&b, 1);
    return b;
  }
  uint16_t word() {
    uint8_t b[2];
    read(b, 2);
    return u16(b);
  }
  uint32_t dword() {
    uint8_t b[4];
    read(b, 4);
    return u32(b);
  }

  // The `cch` characters of an XLUnicodeString or XLUnicodeRichExtendedString.
  std::string characters(uint16_t cch, bool high_byte) {
    std::string out;
    size_t left = cch;
    while (left > 0) {
      if (index_ >= segments_.size()) throw Error("string data runs past its record");
      // When the segment is used up mid-string, the next one starts with an option byte whose bit
      // 0 picks 1- or 2-byte characters, so the width can change inside one string. Example: cch
      // 5, three compressed characters end the SST record, and a CONTINUE starting 0x01 supplies
      // two UTF-16 characters.
      if (pos_ == segments_[index_].second) {
        // Character data continues in the next record, after a fresh option byte.
        ++index_;
        pos_ = 0;
        // An empty next segment has no option byte; pos stays 0, and the loop moves on to the
        // segment after it.
        if (index_ < segments_.size() && segments_[index_].second > 0) {
          high_byte = (segments_[index_].first[0] & 1) != 0;
          pos_ = 1;
        }
        continue;
      }
      size_t unit = high_byte ? 2 : 1;
      // fit counts only whole characters: one byte left while reading 2-byte characters gives fit
      // 0, and it throws.
      size_t fit = std::min(left, (segments_[index_].second - pos_) / unit);
      if (fit == 0) throw Error("string data splits a character");
      const uint8_t* p = segments_[index_].first + pos_;
      if (high_byte) {
        out += utf16le_to_utf8(p, fit);
      } else {
        // Each compressed byte goes to append_utf8 as one character of value 0 to 255.
        for (size_t i = 0; i < fit; ++i) append_utf8(out, p[i]);
      }
      pos_ += fit * unit;
      left -= fit;
    }
    return out;
  }

  // Layout: character count, flags, a run count if flag 0x08 is set, an extension size if flag
  // 0x04 is set, the characters, then 4 bytes per run and the extension bytes, which are skipped.
  // Example: runs 2, ext 10 skips 18 bytes.
  std::string rich_string() {
    uint16_t cch = word();
    uint8_t flags = byte();
    uint16_t runs = (flags & 0x08) ? word() : 0;
    uint32_t ext = (flags & 0x04) ? dword() : 0;
    std::string text = characters(cch, (flags & 1) != 0);
    skip(uint64_t{runs} * 4 + ext);
    return text;
  }

 private:
  void skip_empty() {
    while (index_ < segments_.size() && pos_ == segments_[index_].second) {
      ++index_;
      pos_ = 0;
    }
  }
  // Each pair is a pointer into the stream and that segment's length; index_ and pos_ mark the
  // next unread byte.
  std::vector<std::pair<const uint8_t*, size_t>> segments_;
  size_t index_ = 0, pos_ = 0;
};

// An XLUnicodeString held wholly in one record's data.
std::string unicode_string(const uint8_t* p, size_t size, size_t length_bytes) {
  // length_bytes is the width of the count field (1 or 2). The first check covers the count and
  // option byte, the second the characters. Example: length_bytes 2, cch 3, 2-byte characters need
  // 2 + 1 + 6 = 9 bytes.
  if (size < length_bytes + 1) throw Error("string runs past its record");
  size_t cch = length_bytes == 2 ? u16(p) : p[0];
  bool high = (p[length_bytes] & 1) != 0;
  size_t need = length_bytes + 1 + cch * (high ? 2 : 1);
  if (size < need) throw Error("string runs past its record");
  p += length_bytes + 1;
  if (high) return utf16le_to_utf8(p, cch);
  std::string out;
  for (size_t i = 0; i < cch; ++i) append_utf8(out, p[i]);
  return out;
}

// Holds the whole Workbook stream. The constructor parses the globals once, and each read() walks
// the stream again from that sheet's BOF.
class XlsWorkbook : public Workbook {
 public:
  explicit XlsWorkbook(const Source& source) : Workbook(Format::Xls) {
    // optional lets only the compound-file open be caught below; errors from the later steps
    // propagate unchanged.
    std::optional<CompoundFile> ole;
    try {
      ole.emplace(source);
    } catch (const Error&) {
      // Excel 2 to 4 wrote bare BIFF streams, not compound files: a BOF record of 4 or 6 bytes.
      std::string head = source.head(4);
      // Only these BOF headers turn into Unsupported; any other head rethrows the compound-file
      // Error.
      if (head == std::string("\x09\x00\x04\x00", 4) ||
          head == std::string("\x09\x02\x06\x00", 4) ||
          head == std::string("\x09\x04\x06\x00", 4)) {
        throw Unsupported(kOldXls);
      }
      throw;
    }
    if (!ole->has("Workbook")) {
      if (ole->has("Book")) throw Unsupported(kOldXls);
      if (ole->has("EncryptedPackage")) throw Unsupported("workbook is encrypted");
      throw Error("no workbook stream in the compound file");
    }
    // The stream is held in memory, bounded by kMaxPartBytes.
    stream_ = ole->read("Workbook", kMaxPartBytes);
    read_globals();
  }

  Range read(size_t index) const override {
    if (index >= sheets_.size()) throw Error(fmt::format("no sheet {}", index));
    RangeBuilder builder;
    // A chart sheet returns an empty range without reading its records.
    if (sheets_[index].kind == SheetKind::ChartSheet) return builder.finish();
    builder.share(sst_);
    Records records(stream_, offsets_[index]);
    auto bof = records.next();
    if (!bof || bof->type != kBof) {
      throw Error(fmt::format("sheet '{}' does not start with a BOF record", sheets_[index].name));
    }
    const auto* base = reinterpret_cast<const uint8_t*>(stream_.data());
    int depth = 0;  // embedded substreams (charts) between BOF and EOF
    // Row and column of a FORMULA whose text result comes in a following STRING record. Any other
    // record clears it, so a STRING without its FORMULA is ignored.
    std::optional<std::pair<uint16_t, uint16_t>> pending_string;
    while (auto r = records.next()) {
      if (r->type == kBof) {
        ++depth;
        continue;
      }
      if (r->type == kEof) {
        // Tested before the decrement: at depth 0 this EOF ends the sheet; at depth 1 it closes an
        // embedded substream and depth returns to 0.
        if (depth-- == 0) break;
        continue;
      }
      if (depth > 0) continue;
      const uint8_t* p = base + r->offset;
      auto need = [&](size_t n) {
        if (r->size < n) {
          throw Error(
              fmt::format("record 0x{:04X} at offset {} is too short", r->type, r->offset - 4));
        }
      };
      if (r->type != kString) pending_string.reset();
      switch (r->type) {
        case kLabelSst: {
          need(10);
          // Row at 0, column at 2, shared string index at 6; bytes 4 and 5 are not read.
          uint32_t i = u32(p + 6);
          if (i >= sst_->size()) throw Error(fmt::format("shared string index {} out of range", i));
          builder.add(u16(p), u16(p + 2), Cell::text((*sst_)[i]));
          break;
        }
        case kLabel:
          need(6);
          // builder.keep stores the text in the range, so the Cell's view stays valid after the
          // temporary string is gone.
          builder.add(u16(p), u16(p + 2),
                      Cell::text(builder.keep(unicode_string(p + 6, r->size - 6, 2))));
          break;
        case kNumber:
          need(14);
          builder.add(u16(p), u16(p + 2), Cell::number(f64(p + 6)));
          break;
        case kRk:
          need(10);
          builder.add(u16(p), u16(p + 2), Cell::number(rk_number(u32(p + 6))));
          break;
        case kMulRk: {
          need(6);
          uint16_t row = u16(p), col = u16(p + 2);
          // Row and first column, then 6-byte entries, each with its RK value 2 bytes in; the 6
          // covers the 4 leading bytes and 2 trailing ones. Example: size 24 gives n 3, cells at
          // col, col+1, col+2.
          size_t n = (r->size - 6) / 6;
          for (size_t k = 0; k < n; ++k) {
            builder.add(row, col + k, Cell::number(rk_number(u32(p + 4 + 6 * k + 2))));
          }
          break;
        }
        case kBoolErr: {
          need(8);
          // Byte 6 holds the value and byte 7 says whether it is an error code; an error code that
          // biff_error_code does not know adds no cell.
          if (p[7]) {
            CellError e;
            if (biff_error_code(p[6], &e)) builder.add(u16(p), u16(p + 2), Cell::error(e));
          } else {
            builder.add(u16(p), u16(p + 2), Cell::boolean(p[6] != 0));
          }
          break;
        }
        case kFormula: {
          need(20);
          uint16_t row = u16(p), col = u16(p + 2);
          const uint8_t* v = p + 6;
          // The cached result is 8 bytes at offset 6. If its last two bytes are both 0xFF, byte 0
          // gives the type (0 string, 1 bool, 2 error, 3 empty string); otherwise the 8 bytes are
          // a double.
          if (v[6] == 0xFF && v[7] == 0xFF) {
            CellError e;
            switch (v[0]) {
              case 0:  // the text follows in a STRING record
                pending_string = {row, col};
                break;
              case 1:
                builder.add(row, col, Cell::boolean(v[2] != 0));
                break;
              case 2:
                if (biff_error_code(v[2], &e)) builder.add(row, col, Cell::error(e));
                break;
              case 3:
                builder.add(row, col, Cell::text(""));
                break;
              default:
                break;
            }
          } else {
            builder.add(row, col, Cell::number(f64(v)));
          }
          break;
        }
        case kString: {
          if (!pending_string) break;
          // The reader consumes the CONTINUE records after STRING, so the loop never meets them.
          ContinuedReader reader(stream_, *r, records);
          uint16_t cch = reader.word();
          bool high = (reader.byte() & 1) != 0;
          builder.add(pending_string->first, pending_string->second,
                      Cell::text(builder.keep(reader.characters(cch, high))));
          pending_string.reset();
          break;
        }
        default:
          break;
      }
    }
    return builder.finish();
  }

 private:
  // Walks from the stream start to the globals EOF. A FILEPASS before it refuses the workbook.
  // sheets_ and offsets_ grow in step, so a sheet index selects both.
  void read_globals() {
    Records records(stream_, 0);
    auto bof = records.next();
    if (!bof || bof->type != kBof || bof->size < 4) throw Error("no BOF record at the start");
    const auto* base = reinterpret_cast<const uint8_t*>(stream_.data());
    uint16_t version = u16(base + bof->offset);
    if (version != 0x0600) throw Unsupported(kOldXls);
    auto strings = std::make_shared<std::vector<std::string>>();
    while (auto r = records.next()) {
      const uint8_t* p = base + r->offset;
      if (r->type == kEof) break;
      if (r->type == kFilePass) throw Unsupported("workbook is encrypted");
      if (r->type == kBoundSheet) {
        if (r->size < 8) throw Error("BOUNDSHEET record is too short");
        // BOUNDSHEET: 4-byte offset of the sheet's BOF, type at byte 5, name as a 1-byte-count
        // string at 6.
        uint32_t offset = u32(p);
        uint8_t type = p[5];
        // A skipped module takes no index, so sheet indexes count only the kept entries.
        if (type == 6) continue;  // a Visual Basic module, not a sheet
        // Only the bound is checked here; read() checks that a BOF lies at the offset.
        if (offset >= stream_.size()) {
          throw Error(fmt::format("sheet offset {} lies past the end of the stream", offset));
        }
        SheetKind kind = type == 2   ? SheetKind::ChartSheet
                         : type == 1 ? SheetKind::MacroSheet
                                     : SheetKind::Worksheet;
        sheets_.push_back({unicode_string(p + 6, r->size - 6, 1), kind});
        offsets_.push_back(offset);
      } else if (r->type == kSst) {
        ContinuedReader reader(stream_, *r, records);
        // The first dword is not used. The unique count bounds the loop, and at_end stops it early
        // when fewer strings are present, so nothing is allocated from the count itself.
        reader.dword();
        uint32_t unique = reader.dword();
        for (uint32_t i = 0; i < unique && !reader.at_end(); ++i) {
          strings->push_back(reader.rich_string());
        }
      }
    }
    // Without an SST record the set stays empty, and any LABELSST index fails as out of range.
    sst_ = std::move(strings);
  }

  std::string stream_;
  std::vector<uint32_t> offsets_;
  std::shared_ptr<const std::vector<std::string>> sst_ =
      std::make_shared<const std::vector<std::string>>();
};

}  // namespace

// True only when both streams exist. An Error while opening the compound file gives false; other
// exceptions propagate.
bool is_encrypted_package(const Source& source) {
  try {
    CompoundFile ole(source);
    return ole.has("EncryptedPackage") && ole.has("EncryptionInfo");
  } catch (const Error&) {
    return false;
  }
}

// The constructor parses the globals at once, so an encrypted, old or malformed file fails here
// rather than in read().
std::unique_ptr<Workbook> open_xls(const Source& source) {
  return std::make_unique<XlsWorkbook>(source);
}

}  // namespace tessary::spreadsheet::detail
