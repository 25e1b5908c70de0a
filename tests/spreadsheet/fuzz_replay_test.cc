// Replays the fuzz corpora through the fuzz entry points under this build's sanitizers;
// inputs the fuzzer once found troublesome are kept in the corpora.
#include <gtest/gtest.h>

#include <filesystem>

#include "spreadsheet/fixtures.h"
#include "spreadsheet/fuzz_entry.h"

namespace tessary::spreadsheet {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpora, ReplayThroughTheEntryPoints) {
  struct Target {
    const char* dir;
    Format format;
    bool package;
  };
  const Target targets[] = {{"xlsx", Format::Xlsx, true},
                            {"xls", Format::Xls, false},
                            {"xlsb", Format::Xlsb, true},
                            {"ods", Format::Ods, true}};
  for (const auto& t : targets) {
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(SPREADSHEET_CORPUS_DIR) / t.dir)) {
      SCOPED_TRACE(entry.path().string());
      std::string bytes = testing::read_file(entry.path());
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      if (t.package) {
        fuzz_package(t.format, data, bytes.size());
      } else {
        fuzz_workbook(t.format, data, bytes.size());
      }
      ++replayed;
    }
    EXPECT_GT(replayed, 0u) << t.dir;
  }
}

// The seeds in package form reach the readers: a part list becomes a workbook.
TEST(FuzzCorpora, PackageInputRoundTrips) {
  std::string input =
      package_input({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                     {"content.xml",
                      "<office:document-content><office:body><office:spreadsheet>"
                      "<table:table table:name=\"T\"/></office:spreadsheet></office:body>"
                      "</office:document-content>"}});
  EXPECT_EQ(input.rfind("@@ mimetype\n", 0), 0u);
  // Nothing to observe but the absence of a failure; an unparsable part list is ignored.
  fuzz_package(Format::Ods, reinterpret_cast<const uint8_t*>(input.data()), input.size());
  fuzz_package(Format::Ods, reinterpret_cast<const uint8_t*>("@@ "), 3);
}

}  // namespace
}  // namespace tessary::spreadsheet
