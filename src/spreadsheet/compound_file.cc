/*
 * Parses a compound-file container from a Source, on disk or in memory, and serves its root-level
 * streams by name. The constructor checks the header, then builds in order the FAT from the header
 * and DIFAT sectors, the directory entries from the directory chain, and the mini FAT with the
 * mini stream, because each later table is read through chains of the earlier ones. sector() and
 * bytes_at() are the only paths to raw bytes, and both check every offset against the file size.
 * read() finds an entry with find(), then takes its bytes from its FAT chain or, below the cutoff,
 * from mini sectors cut out of the mini stream.
 */
#include "spreadsheet/compound_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace tessary::spreadsheet::detail {
namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE, kNoStream = 0xFFFFFFFF;
constexpr uint8_t kStream = 2, kRoot = 5;

// Little-endian reads; s[at] is unchecked, so callers keep at + 1 (at + 3 for u32) inside the
// string.
uint16_t u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t u32(const std::string& s, size_t at) {
  return u16(s, at) | (uint32_t{u16(s, at + 2)} << 16);
}

// Folds only ASCII A to Z, so "WORKBOOK" matches "Workbook" while every other byte must match
// exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

CompoundFile::CompoundFile(const Source& source) : source_(source) {
  if (source_.in_memory()) {
    file_size_ = source_.bytes->size();
  } else {
    file_.open(source_.path, std::ios::binary);
    std::error_code ec;
    file_size_ = std::filesystem::file_size(source_.path, ec);
    if (!file_ || ec) throw Error("cannot read the file");
  }
  // The header takes the first 512 bytes, so any shorter input is refused before it is read.
  if (file_size_ < 512) throw Error("not an OLE2 compound file");
  std::string header = bytes_at(0, 512);
  if (header.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0) {
    throw Error("not an OLE2 compound file");
  }
  uint16_t shift = u16(header, 0x1E), mini_shift = u16(header, 0x20);
  // Only 512- and 4096-byte sectors with 64-byte mini sectors are accepted.
  if ((shift != 9 && shift != 12) || mini_shift != 6) {
    throw Error("damaged compound file: unknown sector size");
  }
  sector_size_ = 1u << shift;
  mini_sector_size_ = 1u << mini_shift;
  mini_cutoff_ = u32(header, 0x38);
  // The header fills the first sector slot, and a cut-short last sector still counts: with
  // 512-byte sectors a 1600-byte file gives (1600 - 512 + 511) / 512 = 3.
  sectors_ =
      (file_size_ - std::min<uint64_t>(file_size_, sector_size_) + sector_size_ - 1) / sector_size_;

  // The FAT's sectors: 109 in the header, the rest in the DIFAT chain.
  uint32_t fat_sectors = u32(header, 0x2C);
  // Bounding the FAT sector count by the file also bounds the reserve below.
  if (fat_sectors > sectors_) throw Error("damaged compound file: FAT larger than the file");
  std::vector<uint32_t> fat_list;
  for (uint32_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i) {
    fat_list.push_back(u32(header, 0x4C + 4 * i));
  }
  uint32_t difat = u32(header, 0x44);
  for (uint64_t guard = 0; fat_list.size() < fat_sectors; ++guard) {
    // Each round adds at least one FAT sector number and fat_sectors is at most sectors_, so more
    // rounds than sectors_ can only mean a looping chain.
    if (guard > sectors_ || difat >= sectors_) throw Error("damaged compound file: DIFAT chain");
    std::string s = sector(difat);
    // The last four bytes of a DIFAT sector name the next DIFAT sector, so a 512-byte sector
    // yields 127 FAT sector numbers.
    for (uint32_t i = 0; i + 1 < sector_size_ / 4 && fat_list.size() < fat_sectors; ++i) {
      fat_list.push_back(u32(s, 4 * i));
    }
    difat = u32(s, sector_size_ - 4);
  }
  fat_.reserve(size_t{fat_sectors} * (sector_size_ / 4));
  for (uint32_t n : fat_list) {
    std::string s = sector(n);
    for (uint32_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32(s, 4 * i));
  }

  // The directory has no stated size, so its whole chain is read, bounded only by read_chain's
  // kMaxPartBytes check.
  std::string dir = read_chain(u32(header, 0x30), UINT64_MAX);
  for (size_t at = 0; at + 128 <= dir.size(); at += 128) {
    Entry e;
    // The length counts the closing null: "Workbook" stores 18 bytes, giving 18 / 2 - 1 = 8 UTF-16
    // units.
    size_t name_bytes = std::min<size_t>(u16(dir, at + 0x40), 64);
    size_t units = name_bytes >= 2 ? name_bytes / 2 - 1 : 0;
    e.name = utf16le_to_utf8(reinterpret_cast<const uint8_t*>(dir.data() + at), units);
    e.type = static_cast<uint8_t>(dir[at + 0x42]);
    e.left = u32(dir, at + 0x44);
    e.right = u32(dir, at + 0x48);
    e.child = u32(dir, at + 0x4C);
    e.start = u32(dir, at + 0x74);
    e.size = u32(dir, at + 0x78);
    // Only files with 4096-byte sectors take the high word of the size.
    if (sector_size_ == 4096) e.size |= uint64_t{u32(dir, at + 0x7C)} << 32;
    entries_.push_back(std::move(e));
  }
  // Entry 0 must be the root: find() starts from its child, and the mini stream is its chain.
  if (entries_.empty() || entries_[0].type != kRoot) {
    throw Error("damaged compound file: no root entry");
  }

  uint32_t mini_fat_start = u32(header, 0x3C);
  // Either marker means no mini FAT; mini_fat_ then stays empty, so a small stream reads only if
  // its chain is empty.
  if (mini_fat_start != kEndOfChain && mini_fat_start != kNoStream) {
    std::string mf = read_chain(mini_fat_start, UINT64_MAX);
    for (size_t i = 0; i + 4 <= mf.size(); i += 4) mini_fat_.push_back(u32(mf, i));
    // The root's size decides how much read_chain gathers, so it is bounded first.
    if (entries_[0].size > kMaxPartBytes) throw Error("damaged compound file: mini stream size");
    mini_stream_ = read_chain(entries_[0].start, entries_[0].size);
  }
}

std::string CompoundFile::bytes_at(uint64_t offset, size_t n) const {
  // Comparing n against file_size_ - offset after checking offset keeps the sum from overflowing.
  if (offset > file_size_ || n > file_size_ - offset) {
    throw Error("damaged compound file: sector past the end of the file");
  }
  if (source_.in_memory()) return source_.bytes->substr(static_cast<size_t>(offset), n);
  std::string out(n, '\0');
  // A read that hit the end leaves failbit set, which would fail the next seek and read.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(out.data(), static_cast<std::streamsize>(n));
  if (!file_) throw Error("cannot read the file");
  return out;
}

std::string CompoundFile::sector(uint32_t n) const {
  if (n >= sectors_) throw Error("damaged compound file: sector past the end of the file");
  // Sector n follows the header slot, so sector 0 starts at byte sector_size_; n < sectors_ keeps
  // offset below file_size_, so the subtraction below cannot wrap.
  uint64_t offset = (uint64_t{n} + 1) * sector_size_;
  // The last sector may be cut short by the end of the file; the rest reads as zeros.
  size_t have = static_cast<size_t>(std::min<uint64_t>(sector_size_, file_size_ - offset));
  std::string s = bytes_at(offset, have);
  s.resize(sector_size_, '\0');
  return s;
}

std::vector<uint32_t> CompoundFile::chain(uint32_t start,
                                          const std::vector<uint32_t>& table) const {
  std::vector<uint32_t> out;
  for (uint32_t n = start; n != kEndOfChain;) {
    if (n >= table.size()) throw Error("damaged compound file: broken sector chain");
    // A chain with more links than the table has entries must revisit one, so any loop ends after
    // at most table.size() steps.
    if (out.size() >= table.size()) throw Error("damaged compound file: sector chain loops");
    out.push_back(n);
    n = table[n];
  }
  return out;
}

// UINT64_MAX means no stated size and the whole chain is kept; otherwise reading stops once size
// bytes are gathered and the last sector's tail is cut.
std::string CompoundFile::read_chain(uint32_t start, uint64_t size) const {
  std::string out;
  for (uint32_t n : chain(start, fat_)) {
    if (out.size() >= size) break;
    // The check precedes each append, so a result can exceed kMaxPartBytes by up to one sector.
    if (out.size() >= kMaxPartBytes) {
      throw Error(fmt::format("damaged compound file: chain over {} MiB", kMaxPartBytes >> 20));
    }
    out += sector(n);
  }
  if (size != UINT64_MAX) {
    if (out.size() < size) throw Error("damaged compound file: stream shorter than its size");
    out.resize(static_cast<size_t>(size));
  }
  return out;
}

std::optional<size_t> CompoundFile::find(std::string_view name) const {
  // The root storage's children form a binary tree; walked with a stack of our own, each
  // entry visited at most once.
  std::vector<uint32_t> stack{entries_[0].child};
  std::vector<bool> seen(entries_.size());
  while (!stack.empty()) {
    uint32_t i = stack.back();
    stack.pop_back();
    // Links out of range, the no-stream marker among them, and entries already seen are dropped,
    // so a looping or stray tree still ends.
    if (i >= entries_.size() || seen[i]) continue;
    seen[i] = true;
    const Entry& e = entries_[i];
    // Only left and right are pushed, never child, so streams inside sub-storages are never found.
    if (e.type == kStream && same_name(e.name, name)) return i;
    stack.push_back(e.left);
    stack.push_back(e.right);
  }
  return std::nullopt;
}

std::string CompoundFile::read(std::string_view name, uint64_t limit) const {
  auto i = find(name);
  if (!i) throw Error(fmt::format("no {} stream in the compound file", name));
  const Entry& e = entries_[*i];
  if (e.size > limit) {
    throw Error(fmt::format("{} stream is too large: over {} MiB", name, limit >> 20));
  }
  // Smaller streams are spliced from 64-byte mini sectors, mini sector n starting at n * 64: mini
  // sector 3 covers bytes 192 to 255.
  if (e.size >= mini_cutoff_) return read_chain(e.start, e.size);
  std::string out;
  for (uint32_t n : chain(e.start, mini_fat_)) {
    if (out.size() >= e.size) break;
    uint64_t at = uint64_t{n} * mini_sector_size_;
    if (at + mini_sector_size_ > mini_stream_.size()) {
      throw Error("damaged compound file: mini sector past the mini stream");
    }
    out.append(mini_stream_, static_cast<size_t>(at), mini_sector_size_);
  }
  // A chain ending before e.size bytes is refused; the surplus of the last mini sector is cut off
  // below.
  if (out.size() < e.size) throw Error("damaged compound file: stream shorter than its size");
  out.resize(static_cast<size_t>(e.size));
  return out;
}

}  // namespace tessary::spreadsheet::detail
