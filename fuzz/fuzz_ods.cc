// libFuzzer target: ods packages given as their parts (see fuzz_package).
#include "spreadsheet/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessary::spreadsheet::fuzz_package(tessary::spreadsheet::Format::Ods, data, size);
  return 0;
}
