// libFuzzer target: xls files as they are.
#include "spreadsheet/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessary::spreadsheet::fuzz_workbook(tessary::spreadsheet::Format::Xls, data, size);
  return 0;
}
