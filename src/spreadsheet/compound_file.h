// A reader of OLE2 compound files (the container of XLS workbooks and of encrypted Office
// Open XML packages). Every sector number, chain and size is checked against the file, a
// chain that loops is refused, and the directory tree is walked without recursion.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/detail.h"

namespace tessary::spreadsheet::detail {

class CompoundFile {
 public:
  // Throws when the source is no compound file or its header or tables are damaged.
  explicit CompoundFile(const Source& source);

  // Whether a stream of that name (ASCII, any letter case) lies in the root storage.
  bool has(std::string_view name) const { return find(name).has_value(); }
  // The stream's bytes; throws when it is missing, damaged or over `limit` bytes.
  std::string read(std::string_view name, uint64_t limit) const;

 private:
  struct Entry {
    std::string name;
    uint8_t type;
    uint32_t left, right, child, start;
    uint64_t size;
  };
  std::optional<size_t> find(std::string_view name) const;
  std::string bytes_at(uint64_t offset, size_t n) const;
  std::string sector(uint32_t n) const;
  std::vector<uint32_t> chain(uint32_t start, const std::vector<uint32_t>& table) const;
  std::string read_chain(uint32_t start, uint64_t size) const;

  Source source_;
  mutable std::ifstream file_;
  uint64_t file_size_ = 0;
  uint32_t sector_size_ = 512, mini_sector_size_ = 64, mini_cutoff_ = 4096;
  uint64_t sectors_ = 0;  // sectors the file holds after its header
  std::vector<uint32_t> fat_, mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

}  // namespace tessary::spreadsheet::detail
