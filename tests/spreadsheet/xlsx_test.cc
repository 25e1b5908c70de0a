// XLSX workbooks written by libxlsxwriter and by hand.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "core/error.h"
#include "spreadsheet/fixtures.h"
#include "spreadsheet/workbook.h"
#include "support/temp_dir.h"

namespace tessary::spreadsheet {
namespace {

namespace fs = std::filesystem;
using testing::write_zip;
using testing::xlsx_parts;

// Opens the workbook and, if `sheet` is not SIZE_MAX, also reads that sheet; returns the Error
// text, or "(no error)" if nothing throws. Other exception types are not caught and pass to the
// test.
std::string message_of(const fs::path& path, size_t sheet = SIZE_MAX) {
  try {
    auto book = open(path);
    if (sheet != SIZE_MAX) book->read(sheet);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(XlsxWriterFiles, SharedStringsBooleansNumbersAndCachedFormula) {
  tessary::testing::TempDir tmp;
  auto path = tmp / "written.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Roster");
  workbook_add_worksheet(wb, "Hidden one");
  worksheet_hide(workbook_get_worksheet_by_name(wb, "Hidden one"));
  workbook_add_worksheet(wb, "Last");
  worksheet_write_string(ws, 1, 1, "Name", nullptr);
  worksheet_write_string(ws, 1, 2, "Name", nullptr);  // the same shared string twice
  worksheet_write_string(ws, 2, 1, "Ana & <Bo>", nullptr);
  worksheet_write_boolean(ws, 2, 2, 1, nullptr);
  worksheet_write_boolean(ws, 2, 3, 0, nullptr);
  worksheet_write_number(ws, 3, 1, -12.25, nullptr);
  worksheet_write_number(ws, 3, 2, 1e15, nullptr);
  // The reader must return the cached result 2 written here; the test expects that value, not a
  // computed one.
  worksheet_write_formula_num(ws, 3, 3, "=1+1", nullptr, 2);
  worksheet_write_formula_str(ws, 4, 1, "=\"a\"&\"b\"", nullptr, "ab");
  worksheet_write_blank(ws, 6, 6, workbook_add_format(wb));  // formatted but empty
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  auto book = open(path);
  ASSERT_EQ(book->sheets().size(), 3u);
  EXPECT_EQ(book->sheets()[1].name, "Hidden one");
  EXPECT_EQ(book->sheets()[2].name, "Last");
  Range r = book->read(0);
  EXPECT_EQ(r.first_row(), 1u);
  EXPECT_EQ(r.first_col(), 1u);
  EXPECT_EQ(r.height(), 4u);
  EXPECT_EQ(r.width(), 3u);
  EXPECT_EQ(r.at(0, 0), Cell::text("Name"));
  EXPECT_EQ(r.at(0, 1), Cell::text("Name"));
  // D2 (0,2 relative to B2) was never written, so it reads as a default Cell.
  EXPECT_EQ(r.at(0, 2), Cell());
  EXPECT_EQ(r.at(1, 0), Cell::text("Ana & <Bo>"));
  EXPECT_EQ(r.at(1, 1), Cell::boolean(true));
  EXPECT_EQ(r.at(1, 2), Cell::boolean(false));
  EXPECT_EQ(r.at(2, 0), Cell::number(-12.25));
  EXPECT_EQ(r.at(2, 1), Cell::number(1e15));
  EXPECT_EQ(r.at(2, 2), Cell::number(2));
  EXPECT_EQ(r.at(3, 0), Cell::text("ab"));
  // "Last" has no cells, so its range is empty.
  EXPECT_TRUE(book->read(2).empty());
}

// XFD1 and A1048576 are opposite corners of the largest sheet, so the range spans 1048576 by 16384
// cells but should keep only two rows. The time limit and the 20 MiB (20u << 20) memory limit fail
// if rows or cells between them are stored.
TEST(XlsxWriterFiles, OppositeCornersReadQuicklyInLittleMemory) {
  tessary::testing::TempDir tmp;
  auto path = tmp / "corners.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_string(ws, 0, 16383, "XFD1", nullptr);
  worksheet_write_string(ws, 1048575, 0, "A1048576", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  Range r;
  auto cost = testing::measure([&] { r = open(path)->read(0); });
  EXPECT_EQ(r.height(), 1048576u);
  EXPECT_EQ(r.width(), 16384u);
  EXPECT_EQ(r.kept_rows(), 2u);
  EXPECT_EQ(r.at(0, 16383), Cell::text("XFD1"));
  EXPECT_EQ(r.at(1048575, 0), Cell::text("A1048576"));
  EXPECT_TRUE(r.at(500000, 0).empty());
  // Rows without stored cells have no row object at all, not an empty one.
  EXPECT_EQ(r.row(500000), nullptr);
  EXPECT_LT(cost.time.count(), 1000);
  EXPECT_LT(cost.peak_growth_bytes, 20u << 20);
}

// Relationship type that makes the injected sheet a chart sheet rather than a worksheet.
const char kChart[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet";

TEST(HandMadeXlsx, ChartSheetFirstReadsEmpty) {
  tessary::testing::TempDir tmp;
  auto parts = xlsx_parts({{"Data", "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>"}});
  for (auto& [name, content] : parts) {
    if (name == "xl/workbook.xml") {
      // A replace of zero characters inserts, so Chart1 goes before the first existing <sheet and
      // becomes sheet 0.
      content.replace(content.find("<sheet "), 0,
                      "<sheet name=\"Chart1\" sheetId=\"9\" r:id=\"rIdC\"/>");
    }
    if (name == "xl/_rels/workbook.xml.rels") {
      content.replace(content.find("</Relationships>"), 0,
                      std::string("<Relationship Id=\"rIdC\" Type=\"") + kChart +
                          "\" Target=\"chartsheets/sheet1.xml\"/>");
    }
  }
  // The chart sheet part has a drawing but no cell data, which is why it must read as an empty
  // range.
  parts.emplace_back("xl/chartsheets/sheet1.xml",
                     "<chartsheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                     "main\"><drawing/></chartsheet>");
  write_zip(tmp / "chart.xlsx", parts);
  auto book = open(tmp / "chart.xlsx");
  ASSERT_EQ(book->sheets().size(), 2u);
  EXPECT_EQ(book->sheets()[0].name, "Chart1");
  EXPECT_EQ(book->sheets()[0].kind, SheetKind::ChartSheet);
  EXPECT_EQ(book->sheets()[1].kind, SheetKind::Worksheet);
  EXPECT_TRUE(book->read(0).empty());
  EXPECT_EQ(book->read(1).at(0, 0), Cell::number(5));
}

// Shared strings 0..3 fill B2..E2, because cells without r follow the one before. The row without
// r is row 3, and its first cell is in column A. The expected text shows _x0009_ read as a tab,
// _x005F_ keeping the following _x0041_ literal, and the two escapes at the end joined into one
// character.
TEST(HandMadeXlsx, CellKindsPositionsAndStrings) {
  tessary::testing::TempDir tmp;
  const std::string shared =
      "<si><t>plain</t></si>"
      // Rich text: runs join, phonetic runs are left out.
      "<si><r><t>Yama</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">da </t></r>"
      "<rPh sb=\"0\" eb=\"2\"><t>やまだ</t></rPh><phoneticPr fontId=\"1\"/></si>"
      "<si><t>tab_x0009_here _x005F_x0041_ &amp; &#x263A; _xD83D__xDE00_</t></si>"
      "<si><t xml:space=\"preserve\">  </t></si>";
  const std::string rows =
      // Cells without r follow the one before (the first in a row is in column A); a row
      // without r follows the row before.
      "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
      "<c t=\"s\"><v>3</v></c></row>"
      "<row><c t=\"d\"><v>2024-03-15T13:45:30</v></c><c t=\"e\"><v>#GETTING_DATA</v></c>"
      "<c t=\"e\"><f>1/0</f><v>#DIV/0!</v></c><c t=\"b\"><v>1</v></c>"
      "<c t=\"e\"><v>#SPILL!</v></c></row>"
      "<row r=\"5\"><c r=\"C5\" t=\"inlineStr\"><is><t>inline</t></is></c>"
      "<c r=\"D5\"><f>SUM(A1:A2)</f></c>"  // a formula without a cached value: empty
      "<c r=\"E5\" t=\"str\"><f>\"x\"</f><v>x</v></c><c r=\"F5\" s=\"3\"/></row>";
  write_zip(tmp / "kinds.xlsx", xlsx_parts({{"S", rows}}, shared));
  Range r = open(tmp / "kinds.xlsx")->read(0);
  EXPECT_EQ(r.first_row(), 1u);
  EXPECT_EQ(r.first_col(), 0u);
  // Rows 2..5 give first row 1 and height 4; row 3 starts in column A, so the first column is 0
  // and A..E give width 5. F5 carries only a style, so it does not widen the range to 6.
  EXPECT_EQ(r.height(), 4u);
  EXPECT_EQ(r.width(), 5u);
  // Row index 2 is row 4, which has no row element. #GETTING_DATA and #DIV/0! become error cells,
  // while #SPILL! is expected as plain text. D5 has a formula but no cached value, so it is empty.
  testing::expect_cells(r, {
                               {0, 0, Cell()},
                               {0, 1, Cell::text("plain")},
                               {0, 2, Cell::text("Yamada ")},
                               {0, 3, Cell::text("tab\there _x0041_ & ☺ 😀")},
                               {0, 4, Cell::text("  ")},
                               {1, 0, Cell::iso("2024-03-15T13:45:30")},
                               {1, 1, Cell::error(CellError::GettingData)},
                               {1, 2, Cell::error(CellError::Div0)},
                               {1, 3, Cell::boolean(true)},
                               {1, 4, Cell::text("#SPILL!")},
                               {2, 0, Cell()},
                               {3, 2, Cell::text("inline")},
                               {3, 3, Cell()},
                               {3, 4, Cell::text("x")},
                           });
}

// Only the start of each message is compared, so the reader may append detail after it. On a
// mismatch the file is opened again to print the full text.
TEST(HandMadeXlsx, BrokenPackagesFailWithTheReadersText) {
  tessary::testing::TempDir tmp;
  struct Case {
    const char* name;
    testing::Parts parts;
    size_t sheet;
    const char* message;
  };
  // The cell points at shared string 4, but only string 0 exists.
  auto no_shared = xlsx_parts({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>4</v></c></row>"}},
                              "<si><t>only</t></si>");
  // The <c> element is closed by </row>, so the XML is malformed.
  auto bad_xml = xlsx_parts({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></row>"}});
  auto no_sheet_part = xlsx_parts({{"S", ""}});
  // workbook.xml still lists the sheet, but its part is removed from the package.
  std::erase_if(no_sheet_part, [](const auto& p) { return p.first == "xl/worksheets/sheet1.xml"; });
  const Case cases[] = {
      {"index.xlsx", no_shared, 0, "shared string index 4 out of range"},
      {"xml.xlsx", bad_xml, 0, "xl/worksheets/sheet1.xml: invalid XML: Start-end tags mismatch"},
      {"part.xlsx", no_sheet_part, 0, "part xl/worksheets/sheet1.xml is missing"},
      {"workbook.xlsx", {{"a.txt", "x"}}, SIZE_MAX, "part xl/workbook.xml is missing"},
  };
  for (const auto& c : cases) {
    write_zip(tmp / c.name, c.parts);
    // substr of the actual message to the expected length makes this a prefix match.
    EXPECT_EQ(message_of(tmp / c.name, c.sheet).substr(0, std::string(c.message).size()), c.message)
        << c.name << ": " << message_of(tmp / c.name, c.sheet);
  }
}

}  // namespace
}  // namespace tessary::spreadsheet
