// Roster workbooks through the dispatcher: files written by libxlsxwriter and converted by
// LibreOffice, the cell texts, the used rectangle, the first sheet only, and how the
// path's ending picks the reader.
#include <xlsxwriter.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "roster_import/import_fixture.h"
#include "rosters/import.h"
#include "spreadsheet/fixtures.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Import = ImportFixture;
using spreadsheet::Cell;
using spreadsheet::CellError;

// Header in C3, data below it, a second sheet that is never read.
void write_roster_xlsx(const fs::path& path) {
  // libxlsxwriter writes the file only in workbook_close. A helper that fails before that leaves
  // no workbook on disk.
  lxw_workbook* wb = workbook_new(path.c_str());
  // "Varsity" is added first, which makes it the first sheet. "Other" holds a string that must
  // never appear in the import.
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Varsity");
  lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
  worksheet_write_string(other, 0, 0, "not read", nullptr);
  // The date format makes worksheet_write_datetime store a number shown as a date. The import
  // reports the serial number itself: 45366.5, where the .5 is the noon time.
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  const char* header[] = {"Code", " Player ", "Jersey", "Position", "Team", "Notes"};
  // The header goes in zero-based row 2, columns 2 to 7, which is C3:H3. " Player " comes back
  // trimmed and lower-cased and maps to name, while Notes maps to no field.
  for (lxw_col_t c = 0; c < 6; ++c) worksheet_write_string(ws, 2, 2 + c, header[c], nullptr);
  // Row 4: text and whole numbers.
  worksheet_write_string(ws, 3, 2, "A1", nullptr);
  worksheet_write_string(ws, 3, 3, "  Ann Lee ", nullptr);
  // The jersey is written as the text "07" so its leading zero survives. The number 7 under
  // Position comes back as "7", and the boolean under Team as "true".
  worksheet_write_string(ws, 3, 4, "07", nullptr);
  worksheet_write_number(ws, 3, 5, 7, nullptr);
  worksheet_write_boolean(ws, 3, 6, 1, nullptr);
  // Row 5 stays empty and is skipped. Row 6: numbers that need the shortest plain form.
  worksheet_write_number(ws, 5, 2, 1234567890123456.0, nullptr);
  worksheet_write_number(ws, 5, 3, 7.5, nullptr);
  worksheet_write_number(ws, 5, 4, 1e15, nullptr);
  worksheet_write_number(ws, 5, 5, -0.0, nullptr);
  lxw_datetime when = {2024, 3, 15, 12, 0, 0};
  worksheet_write_datetime(ws, 5, 6, &when, date);
  // Row 7: a short row, the Notes column past every mapped one.
  worksheet_write_string(ws, 6, 2, "B2", nullptr);
  // Column 7 is H, under Notes. The row's other fields stay null, and "late" appears nowhere
  // because Notes maps no field.
  worksheet_write_string(ws, 6, 7, "late", nullptr);
  // This ASSERT sits in a void helper, so a failure ends only the helper. The calling test then
  // goes on and fails at the import.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// The used rectangle starts at C3, so the first two rows and columns are not cells. Empty row 5 is
// dropped, which leaves three data rows.
TEST_F(Import, XlsxWriterWorkbookReadsFromItsUsedRectangle) {
  const auto path = dir_ / "varsity.xlsx";
  write_roster_xlsx(path);
  // The source kind is "xlsx", unlike the "tsv" of every text file.
  const auto want = result("xlsx", {"code", "player", "jersey", "position", "team", "notes"},
                           {row({{"shortcode", "A1"},
                                 {"name", "Ann Lee"},
                                 {"jersey", "07"},
                                 {"position", "7"},
                                 {"team", "true"}}),
                            row({{"shortcode", "1234567890123456"},
                                 {"name", "7.5"},
                                 {"jersey", "1000000000000000"},
                                 {"position", "0"},
                                 {"team", "45366.5"}}),
                            row({{"shortcode", "B2"}})});
  EXPECT_EQ(import_ok(path.string()), want);
  // Other letter case goes through the reader's trial of formats, to the same result.
  fs::copy_file(path, dir_ / "VARSITY.XLSX");
  EXPECT_EQ(import_ok((dir_ / "VARSITY.XLSX").string()), want);
  fs::copy_file(path, dir_ / "macro.xlsm");
  EXPECT_EQ(import_ok((dir_ / "macro.xlsm").string()), want);
  // A lower-case .xls fixes the format, and XLSX content fails it.
  fs::copy_file(path, dir_ / "renamed.xls");
  const std::string xls = (dir_ / "renamed.xls").string();
  // rfind with position 0 is a starts-with test. Only the prefix is fixed, because the rest of the
  // message comes from the workbook reader.
  EXPECT_EQ(import_error(xls).rfind("open xlsx " + xls + ": ", 0), 0u) << import_error(xls);
}

// Both workbooks have data on their second sheet. The import must still fail on the first sheet
// and name it.
TEST_F(Import, FirstSheetEmptyOrAChartFailsEvenWithDataLater) {
  {
    lxw_workbook* wb = workbook_new((dir_ / "empty-first.xlsx").c_str());
    workbook_add_worksheet(wb, "Blank Sheet");
    lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
    worksheet_write_string(data, 0, 0, "A1", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  {
    lxw_workbook* wb = workbook_new((dir_ / "chart-first.xlsx").c_str());
    // The chart needs a series from the Data sheet for the workbook to be written. The first sheet
    // is still the chart sheet, which has no cells.
    lxw_chartsheet* chart_sheet = workbook_add_chartsheet(wb, "Chart 1");
    lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
    for (lxw_row_t r = 0; r < 3; ++r) worksheet_write_number(data, r, 0, r + 1, nullptr);
    lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_COLUMN);
    chart_add_series(chart, nullptr, "=Data!$A$1:$A$3");
    chartsheet_set_chart(chart_sheet, chart);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  // Each message quotes the first sheet's name as given, spaces included.
  EXPECT_EQ(import_error((dir_ / "empty-first.xlsx").string()), "sheet 'Blank Sheet' is empty");
  EXPECT_EQ(import_error((dir_ / "chart-first.xlsx").string()), "sheet 'Chart 1' is empty");
}

// A first sheet that fails to read is named in the message.
TEST_F(Import, UnreadableFirstSheetNamesIt) {
  // The zip is built from raw sheet parts. Team A's A1 has no type attribute, so by the XLSX rules
  // its value "abc" must parse as a number, and it cannot. Team B is never reached.
  spreadsheet::testing::write_zip(
      dir_ / "broken.xlsx",
      spreadsheet::testing::xlsx_parts(
          {{"Team A", "<row r=\"1\"><c r=\"A1\"><v>abc</v></c></row>"}, {"Team B", ""}}));
  EXPECT_EQ(import_error((dir_ / "broken.xlsx").string()),
            "read sheet 'Team A': invalid number abc");
}

// Header in C3 of sheet "Players", the LibreOffice way of storing each value.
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
<style:style style:name="cb" style:family="table-cell" style:data-style-name="NB"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="Players">
<table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell office:value-type="string"><text:p>Short Code</text:p></table:table-cell>
 <table:table-cell office:value-type="string"><text:p>Name</text:p></table:table-cell>
 <table:table-cell office:value-type="string"><text:p>No</text:p></table:table-cell>
 <table:table-cell office:value-type="string"><text:p>ÉQUIPE</text:p></table:table-cell>
 <table:table-cell office:value-type="string"><text:p>Conf</text:p></table:table-cell>
 <table:table-cell office:value-type="string"><text:p>League</text:p></table:table-cell>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell office:value-type="float" office:value="7"/>
 <table:table-cell office:value-type="string"><text:p>Zoë Ångström</text:p></table:table-cell>
 <table:table-cell office:value-type="float" office:value="7.5"/>
 <table:table-cell office:value-type="float" office:value="1E+15"/>
 <table:table-cell office:value-type="float" office:value="1234567890123450"/>
 <table:table-cell table:style-name="cb" office:value-type="boolean" office:boolean-value="true"/>
</table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="8"/></table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/>
 <table:table-cell office:value-type="string"><text:p>X9</text:p></table:table-cell>
 <table:table-cell table:formula="of:=NA()"/>
 <table:table-cell table:formula="of:=1/0"/>
</table:table-row>
</table:table>
<table:table table:name="Second">
<table:table-row><table:table-cell office:value-type="string"><text:p>Code</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
)fods";

// libreoffice_convert turns the flat document into each listed format. In both, the header sits in
// C3 after two repeated empty rows and two repeated empty columns. .xls files also report the
// source kind "xlsx".
TEST_F(Import, LibreOfficeWorkbooksGiveTheSameRoster) {
  const auto files = spreadsheet::testing::libreoffice_convert(kFods, {"xlsx", "xls"});
  // ÉQUIPE maps no field, so its 1E+15 is absent. 1234567890123450 under Conf comes back as whole
  // digits. The all-empty row is dropped. The formulas =NA() and =1/0 come back as the error texts
  // "#NA" and "#Div0".
  const auto want = result("xlsx", {"short code", "name", "no", "équipe", "conf", "league"},
                           {row({{"shortcode", "7"},
                                 {"name", "Zoë Ångström"},
                                 {"jersey", "7.5"},
                                 {"conf", "1234567890123450"},
                                 {"league", "true"}}),
                            row({{"shortcode", "X9"}, {"name", "#NA"}, {"jersey", "#Div0"}})});
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // Each converted file is copied into the fixture's directory and imported from there under its
    // own name.
    fs::copy_file(file, dir_ / file.filename());
    EXPECT_EQ(import_ok((dir_ / file.filename()).string()), want);
  }
}

// Cell values the producers above cannot all write, straight through the text rule.
TEST(ImportCellText, EveryKindOfCell) {
  // These cases call rosters::cell_text directly, without the dispatcher. Text is not trimmed
  // here: "  keep  " stays as it is. -0.0 gives "0", and 1.5e-7 and 1e22 are written in full
  // decimal with no exponent. Date serials print as plain numbers, and each error prints as "#"
  // followed by its name.
  struct Case {
    Cell cell;
    const char* text;
  };
  const Case cases[] = {
      {Cell(), ""},
      {Cell::text("  keep  "), "  keep  "},
      {Cell::iso("2024-03-15T13:45:30"), "2024-03-15T13:45:30"},
      {Cell::integer(-42), "-42"},
      {Cell::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Cell::number(23.0), "23"},
      {Cell::number(-0.0), "0"},
      {Cell::number(0.1), "0.1"},
      {Cell::number(-12.5), "-12.5"},
      {Cell::number(999999999999999.0), "999999999999999"},
      {Cell::number(1e15), "1000000000000000"},
      {Cell::number(-1e15), "-1000000000000000"},
      {Cell::number(1e22), "10000000000000000000000"},
      {Cell::number(1.5e-7), "0.00000015"},
      {Cell::date_serial(45366), "45366"},
      {Cell::date_serial(45366.25), "45366.25"},
      {Cell::boolean(true), "true"},
      {Cell::boolean(false), "false"},
      {Cell::error(CellError::Div0), "#Div0"},
      {Cell::error(CellError::NA), "#NA"},
      {Cell::error(CellError::Name), "#Name"},
      {Cell::error(CellError::Null), "#Null"},
      {Cell::error(CellError::Num), "#Num"},
      {Cell::error(CellError::Ref), "#Ref"},
      {Cell::error(CellError::Value), "#Value"},
      {Cell::error(CellError::GettingData), "#GettingData"},
  };
  // describe() puts the cell in the failure message, because several cases share a text.
  for (const auto& c : cases) EXPECT_EQ(rosters::cell_text(c.cell), c.text) << c.cell.describe();
}

}  // namespace
}  // namespace tessary::testing
