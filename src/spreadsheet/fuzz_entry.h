// The fuzz entry points: one per format, shared by the libFuzzer targets and the replay of
// their corpora in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/workbook.h"

namespace tessary::spreadsheet {

// Opens the bytes as `format` and reads every sheet, touching every cell. A failure the
// reader reports (tessary::Error) is an expected outcome; anything else escapes.
void fuzz_workbook(Format format, const uint8_t* data, size_t size);

// For the zip-based formats: the input lists package parts as text, each introduced by a
// line "@@ name", so mutations reach the XML and binary records instead of dying on the
// archive's checksums. The parts are stored in a zip, which fuzz_workbook then reads.
void fuzz_package(Format format, const uint8_t* data, size_t size);

// A fuzz_package input from a zip archive's parts (used to turn workbooks into seeds).
std::string package_input(const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace tessary::spreadsheet
