#include "spreadsheet/fuzz_entry.h"

#include <string>

#include "core/error.h"

namespace tessary::spreadsheet {

void fuzz_workbook(Format format, const uint8_t* data, size_t size) {
  try {
    auto book = open_bytes(format, std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i < book->sheets().size(); ++i) {
      try {
        Range range = book->read(i);
        size_t length = 0;
        for (uint32_t r = 0; r < range.height(); ++r) {
          const Cell* row = range.row(r);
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

}  // namespace tessary::spreadsheet
