// Workbooks written by an independent producer: LibreOffice converts one flat ODS file to
// XLSX, XLS and ODS, and every reader must give the same cells.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.h"
#include "spreadsheet/fixtures.h"
#include "spreadsheet/workbook.h"
#include "support/temp_dir.h"

namespace tessary::spreadsheet {
namespace {

namespace fs = std::filesystem;

// Data from C3 on sheet "Data"; a second sheet "Second".
const char kFods[] = R"fods(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3"
 office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<number:boolean-style style:name="NB"><number:boolean/></number:boolean-style>
<number:date-style style:name="ND"><number:year number:style="long"/><number:text>-</number:text>
 <number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/>
</number:date-style>
<number:date-style style:name="NDT"><number:year number:style="long"/><number:text>-</number:text>
 <number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/>
 <number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text>
 <number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/>
</number:date-style>
<style:style style:name="cb" style:family="table-cell" style:data-style-name="NB"/>
<style:style style:name="cd" style:family="table-cell" style:data-style-name="ND"/>
<style:style style:name="cdt" style:family="table-cell" style:data-style-name="NDT"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="Data">
<table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell office:value-type="string"><text:p>Zoë Ångström 北京</text:p></table:table-cell>
 <table:table-cell office:value-type="string"><text:p>first line</text:p><text:p>second line</text:p></table:table-cell>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell office:value-type="float" office:value="7"/>
 <table:table-cell office:value-type="float" office:value="7.5"/>
 <table:table-cell office:value-type="float" office:value="0.1"/>
 <table:table-cell office:value-type="float" office:value="1E+15"/>
 <table:table-cell office:value-type="float" office:value="1234567890123456"/>
 <table:table-cell office:value-type="float" office:value="-0"/>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell table:style-name="cb" office:value-type="boolean" office:boolean-value="true"/>
 <table:table-cell table:style-name="cb" office:value-type="boolean" office:boolean-value="false"/>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell table:style-name="cd" office:value-type="date" office:date-value="2024-03-15"/>
 <table:table-cell table:style-name="cdt" office:value-type="date" office:date-value="2024-03-15T13:45:30"/>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell table:formula="of:=1/0"/>
 <table:table-cell table:formula="of:=NA()"/>
 <table:table-cell table:formula="of:=NOSUCHFUNCTION()"/>
 <table:table-cell table:formula="of:=#NULL!"/>
 <table:table-cell table:formula="of:=#NUM!"/>
 <table:table-cell table:formula="of:=#REF!"/>
 <table:table-cell table:formula="of:=&quot;a&quot;+1"/>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell table:formula="of:=1+1"/>
 <table:table-cell table:formula="of:=&quot;a&quot;&amp;&quot;b&quot;"/>
</table:table-row>
</table:table>
<table:table table:name="Second">
<table:table-row><table:table-cell office:value-type="string"><text:p>on the second sheet</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
)fods";

// The conversions are made once for the suite. files_ is in the order of the requested formats: 0
// is XLSX, 1 is XLS and 2 is ODS. Tests index it by that order.
class LibreOfficeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new std::vector<fs::path>(testing::libreoffice_convert(kFods, {"xlsx", "xls", "ods"}));
  }
  // Frees the list built in SetUpTestSuite and resets the pointer, so files_ is only valid while
  // the suite runs.
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static std::vector<fs::path>* files_;
};
std::vector<fs::path>* LibreOfficeTest::files_ = nullptr;

struct Expected {
  // A row or column of 0 is C3. The flat ODS starts with two empty rows and two empty cells per
  // row, so C3 is the first stored cell.
  uint32_t row, col;  // relative to C3
  Cell cell;
};

const std::vector<Expected>& expected_cells() {
  // The row with index 3 holds the two dates. They are left out here because their form depends on
  // the format and is checked separately.
  static const std::vector<Expected> cells = {
      {0, 0, Cell::text("Zoë Ångström 北京")},
      {0, 1, Cell::text("first line\nsecond line")},
      {1, 0, Cell::number(7)},
      {1, 1, Cell::number(7.5)},
      {1, 2, Cell::number(0.1)},
      {1, 3, Cell::number(1e15)},
      {1, 4, Cell::number(1234567890123456.0)},
      {1, 5, Cell::number(-0.0)},
      {2, 0, Cell::boolean(true)},
      {2, 1, Cell::boolean(false)},
      {4, 0, Cell::error(CellError::Div0)},
      {4, 1, Cell::error(CellError::NA)},
      {4, 2, Cell::error(CellError::Name)},
      {4, 3, Cell::error(CellError::Null)},
      {4, 4, Cell::error(CellError::Num)},
      {4, 5, Cell::error(CellError::Ref)},
      {4, 6, Cell::error(CellError::Value)},
      {5, 0, Cell::number(2)},
      {5, 1, Cell::text("ab")},
  };
  return cells;
}

TEST_F(LibreOfficeTest, EveryFormatGivesTheSameCells) {
  for (const auto& file : *files_) {
    SCOPED_TRACE(file.filename().string());
    auto book = open(file);
    ASSERT_EQ(book->sheets().size(), 2u);
    EXPECT_EQ(book->sheets()[0].name, "Data");
    EXPECT_EQ(book->sheets()[1].name, "Second");
    Range data = book->read(0);
    // C3 is zero-based row 2, column 2. The six data rows give a height of 6, and the error row's
    // seven cells give a width of 7.
    EXPECT_EQ(data.first_row(), 2u);
    EXPECT_EQ(data.first_col(), 2u);
    EXPECT_EQ(data.height(), 6u);
    EXPECT_EQ(data.width(), 7u);
    // Counts the non-empty cells in the whole range. This is 19 expected cells plus the two dates,
    // so no extra cell may appear.
    size_t values = 0;
    for (uint32_t r = 0; r < data.height(); ++r) {
      for (uint32_t c = 0; c < data.width(); ++c) values += data.at(r, c).empty() ? 0 : 1;
    }
    EXPECT_EQ(values, expected_cells().size() + 2);  // and the two dates
    for (const auto& e : expected_cells()) {
      // 1234567890123456 rounded to 15 significant digits gives 1234567890123460. Only the XLSX
      // file is held to that value.
      if (book->format() == Format::Xlsx && e.row == 1 && e.col == 4) {
        // LibreOffice writes numbers to XLSX with 15 significant digits.
        EXPECT_EQ(data.at(e.row, e.col), Cell::number(1234567890123460.0));
        continue;
      }
      EXPECT_EQ(data.at(e.row, e.col), e.cell)
          << "row " << e.row << " col " << e.col << ": " << data.at(e.row, e.col).describe()
          << ", expected " << e.cell.describe();
    }
    // Dates are serial day numbers in XLSX and XLS, ISO 8601 text in ODS.
    const Cell& date = data.at(3, 0);
    // The date is the serial number 45366, and the time adds (13 × 3600 + 45 × 60 + 30) / 86400 =
    // 49530 / 86400 of a day, about 0.5733. ODS instead keeps the ISO text of the source.
    const Cell& date_time = data.at(3, 1);
    if (book->format() == Format::Ods) {
      EXPECT_EQ(date, Cell::iso("2024-03-15")) << date.describe();
      EXPECT_EQ(date_time, Cell::iso("2024-03-15T13:45:30")) << date_time.describe();
    } else {
      ASSERT_EQ(date.kind(), CellKind::Float) << date.describe();
      EXPECT_EQ(date.number(), 45366);
      ASSERT_EQ(date_time.kind(), CellKind::Float) << date_time.describe();
      EXPECT_NEAR(date_time.number(), 45366 + (13 * 3600 + 45 * 60 + 30) / 86400.0, 1e-9);
    }
    // The second sheet starts at A1 (first_row 0) with one column.
    Range second = book->read(1);
    EXPECT_EQ(second.first_row(), 0u);
    EXPECT_EQ(second.width(), 1u);
    EXPECT_EQ(second.at(0, 0), Cell::text("on the second sheet"));
  }
}

// An extension in other letter case tries every format by content, so an XLS or an ODS file
// named .XLSX opens; so does a real XLSX named .Xls.
TEST_F(LibreOfficeTest, OtherLetterCaseOpensByContent) {
  tessary::testing::TempDir tmp;
  struct Case {
    size_t file;
    const char* name;
    Format format;
  };
  // Each case copies a file from files_ by its index under a misleading or missing extension. The
  // format must be found from the content. Every format must still give "ab" at row 5, column 1,
  // the text joined by formula.
  const Case cases[] = {
      {1, "xls-inside.XLSX", Format::Xls},
      {2, "ods-inside.XLSX", Format::Ods},
      {0, "xlsx-inside.Xls", Format::Xlsx},
      {0, "no-extension", Format::Xlsx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file((*files_)[c.file], tmp / c.name);
    auto book = open(tmp / c.name);
    EXPECT_EQ(book->format(), c.format);
    EXPECT_EQ(book->read(0).at(5, 1), Cell::text("ab"));
  }
}

// The extension written exactly picks the reader, and its own failure is reported.
TEST_F(LibreOfficeTest, ExactExtensionUsesOnlyThatReader) {
  tessary::testing::TempDir tmp;
  // An XLSX named with a lower-case .xls. The exact extension selects only the XLS reader, so
  // opening must fail with that reader's own error and not with the trial's message. An exception
  // of another type escapes and fails the test.
  fs::copy_file((*files_)[0], tmp / "really-xlsx.xls");
  try {
    open(tmp / "really-xlsx.xls");
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()), "Cannot detect file format");
  }
}

}  // namespace
}  // namespace tessary::spreadsheet
