// The fuzz entry points: one per format, shared by the libFuzzer targets and the replay of
// their corpora in the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spreadsheet/workbook.h"

namespace tessary::spreadsheet {

// Opens the bytes as `format` and reads every sheet, touching every cell. A failure the
// reader reports (tessary::Error) is an expected outcome; anything else escapes.
void fuzz_workbook(Format format, const uint8_t* data, size_t size);

}  // namespace tessary::spreadsheet
