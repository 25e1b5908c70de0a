/*
 * Turns fuzzer bytes into workbook reads. fuzz_workbook opens the bytes as one format and walks
 * every sheet and cell, swallowing the library's Error at both the workbook and the sheet level.
 * fuzz_package first splits a text input into named parts with split_parts, packs them
 * uncompressed into an in-memory zip with stored_zip, and hands that zip to fuzz_workbook.
 * package_input writes the text form that split_parts reads back.
 */
#include "spreadsheet/fuzz_entry.h"

#include <zip.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tessary::spreadsheet {

void fuzz_workbook(Format format, const uint8_t* data, size_t size) {
  try {
    auto book = open_bytes(format, std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i < book->sheets().size(); ++i) {
      // Each sheet has its own try, so one sheet that fails to read does not stop the rest.
      try {
        Range range = book->read(i);
        size_t length = 0;
        for (uint32_t r = 0; r < range.height(); ++r) {
          const Cell* row = range.row(r);
          // Rows the range gives as null are skipped without touching any cell.
          if (!row) continue;
          for (uint32_t c = 0; c < range.width(); ++c) {
            if (row[c].kind() == CellKind::Text || row[c].kind() == CellKind::DateTimeIso) {
              // Reading every byte lets the sanitizers see a dangling text.
              for (char ch : row[c].text()) length += static_cast<unsigned char>(ch) & 1;
            }
          }
        }
        (void)length;
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {
  }
}

namespace {

// Splits "@@ a\nx\n@@ b\ny" into ("a", "x") and ("b", "y"): the name runs to the end of its marker
// line, the content to the newline before the next marker, which is dropped. Input without a
// leading "@@ " gives nothing, a final marker line with no newline is dropped, and at most 64
// parts are taken.
std::vector<std::pair<std::string, std::string_view>> split_parts(std::string_view in) {
  std::vector<std::pair<std::string, std::string_view>> parts;
  if (!in.starts_with("@@ ")) return parts;
  size_t pos = 0;
  while (pos < in.size() && parts.size() < 64) {
    size_t name_end = in.find('\n', pos);
    if (name_end == std::string_view::npos) break;
    std::string name(in.substr(pos + 3, name_end - pos - 3));
    size_t next = in.find("\n@@ ", name_end);
    size_t end = next == std::string_view::npos ? in.size() : next;
    parts.emplace_back(std::move(name), in.substr(name_end + 1, end - name_end - 1));
    // next + 1 lands on the next "@@ ", which pos + 3 skips when reading the name.
    pos = next == std::string_view::npos ? in.size() : next + 1;
  }
  return parts;
}

// The parts stored (not deflated) in a zip archive built in memory; empty on failure.
std::string stored_zip(const std::vector<std::pair<std::string, std::string_view>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (!buffer) return {};
  // zip_close frees the source the archive was opened on; this extra reference keeps the buffer
  // alive so the written bytes can be read back, and the free at the end drops it.
  zip_source_keep(buffer);
  std::string out;
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  if (zip) {
    bool ok = true;
    for (const auto& [name, content] : parts) {
      // The buffer source does not copy content, so the views into the input must stay valid until
      // zip_close writes the archive.
      zip_source_t* s = zip_source_buffer(zip, content.data(), content.size(), 0);
      // ZIP_FL_OVERWRITE lets a repeated name replace the earlier part instead of failing the add.
      zip_int64_t index = s ? zip_file_add(zip, name.c_str(), s, ZIP_FL_OVERWRITE) : -1;
      if (index < 0) {
        if (s) zip_source_free(s);
        ok = false;
        break;
      }
      zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (ok && zip_close(zip) == 0) {
      zip_stat_t st;
      if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        out.resize(static_cast<size_t>(st.size));
        zip_int64_t got = zip_source_read(buffer, out.data(), out.size());
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        zip_source_close(buffer);
      }
    } else {
      // On a failed add or close the archive is discarded; the kept buffer is still freed below.
      zip_discard(zip);
    }
  }
  zip_source_free(buffer);
  return out;
}

}  // namespace

void fuzz_package(Format format, const uint8_t* data, size_t size) {
  auto parts = split_parts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parts.empty()) return;
  std::string zip = stored_zip(parts);
  if (zip.empty()) return;
  fuzz_workbook(format, reinterpret_cast<const uint8_t*>(zip.data()), zip.size());
}

// Joins parts as "@@ name\ncontent" with a newline between them, so split_parts gives them back as
// long as no content holds a line beginning with "@@ ".
std::string package_input(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [name, content] : parts) {
    if (!out.empty()) out += '\n';
    out += "@@ " + name + "\n" + content;
  }
  return out;
}

}  // namespace tessary::spreadsheet
