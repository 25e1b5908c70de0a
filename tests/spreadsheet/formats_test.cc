// XLSB from BIFF12 records, hand-made ODS and OLE2 files, the format trial, and the bounds
// that keep hostile workbooks from taking the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "spreadsheet/fixtures.h"
#include "spreadsheet/workbook.h"
#include "support/temp_dir.h"

namespace tessary::spreadsheet {
namespace {

namespace fs = std::filesystem;
using testing::Biff12;
using testing::write_file;
using testing::write_zip;

// Opens the workbook and, when a sheet index is given, also reads that sheet, so errors raised
// only while reading a sheet surface too. The text of a thrown Error is returned. "(no error)"
// means both steps succeeded. Exceptions of other types are not caught and fail the test.
std::string message_of(const fs::path& path, size_t sheet = SIZE_MAX) {
  try {
    auto book = open(path);
    if (sheet != SIZE_MAX) book->read(sheet);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The common prefix of every relationship Type URI; the kind of target ("worksheet", "chartsheet",
// "sharedStrings", "officeDocument") is appended to it.
const char kRel[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// An XLSB package: "Players" (cells of every kind), then a chart sheet.
testing::Parts xlsb_parts() {
  // Two sheets are listed. Each entry carries two 32-bit fields, the relationship id that the
  // workbook rels resolve, and the sheet name. The second sheet's id rId2 points at the chart
  // sheet part.
  Biff12 book;
  book.record(131)  // BrtBeginBook
      .record(143)  // BrtBeginBundleShs
      .record(156, Biff12::u32(0) + Biff12::u32(1) + Biff12::wide("rId1") + Biff12::wide("Players"))
      .record(156, Biff12::u32(1) + Biff12::u32(2) + Biff12::wide("rId2") + Biff12::wide("Chart"))
      .record(144)
      .record(132);
  // Two shared strings. The first byte of each item is a flag. The second item sets it to 1 and
  // carries an extra zero 32-bit field after its text. The test expects plain text "shared rich"
  // from it.
  Biff12 strings;
  strings
      .record(159, Biff12::u32(2) + Biff12::u32(2))  // BrtBeginSst
      .record(19, std::string(1, '\0') + Biff12::wide("shared one"))
      .record(19, std::string(1, '\1') + Biff12::wide("shared rich") + Biff12::u32(0))
      .record(160);
  // The row record sets zero-based row 2, so the first cells land in spreadsheet row 3 and
  // first_row() is 2. The column of each cell record comes from Biff12::cell. The blank cell at
  // column 7 lies outside the range of six columns (1 to 6) that the test expects, so a blank cell
  // does not widen the range. The shared string with index 1 sits at column 6 even though it is
  // written after column 7.
  Biff12 sheet;
  sheet
      .record(129)                                        // BrtBeginSheet
      .record(145)                                        // BrtBeginSheetData
      .record(0, Biff12::u32(2) + std::string(13, '\0'))  // row 3
      .record(7, Biff12::cell(1) + Biff12::u32(0))        // shared string
      .record(6, Biff12::cell(2) + Biff12::wide("inline text"))
      .record(5, Biff12::cell(3) + Biff12::f64(7.5))
      .record(2, Biff12::cell(4) + Biff12::u32((1234u << 2) | 2))  // RK integer
      .record(2, Biff12::cell(5) + Biff12::u32((1234u << 2) | 3))  // RK integer / 100
      .record(0, Biff12::u32(3) + std::string(13, '\0'))           // row 4
      .record(4, Biff12::cell(1) + std::string(1, '\1'))
      .record(3, Biff12::cell(2) + std::string(1, '\x2A'))  // #N/A
      .record(9, Biff12::cell(3) + Biff12::f64(2) + std::string(2, '\0'))
      .record(8, Biff12::cell(4) + Biff12::wide("ab") + std::string(2, '\0'))
      .record(11, Biff12::cell(5) + std::string(1, '\x07'))  // formula giving #DIV/0!
      .record(1, Biff12::cell(7))                            // blank
      .record(7, Biff12::cell(6) + Biff12::u32(1))
      .record(146)
      .record(130);
  // Maps the three relationship ids of the workbook part to its two sheet parts and its shared
  // strings. The chart sheet's target is the one-record part at the end of the list.
  std::string rels = std::string(
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/"
                         "package/2006/relationships\">") +
                     "<Relationship Id=\"rId1\" Type=\"" + kRel +
                     "worksheet\" Target=\"worksheets/sheet1.bin\"/>"
                     "<Relationship Id=\"rId2\" Type=\"" +
                     kRel + "chartsheet\" Target=\"chartsheets/sheet1.bin\"/>" +
                     "<Relationship Id=\"rId3\" Type=\"" + kRel +
                     "sharedStrings\" Target=\"sharedStrings.bin\"/></Relationships>";
  // The package root points at xl/workbook.bin. The chart sheet part holds only a begin-sheet
  // record, and reading it must give an empty range.
  return {{"_rels/.rels",
           std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                       "relationships\"><Relationship Id=\"rId1\" Type=\"") +
               kRel + "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"},
          {"xl/workbook.bin", book.bytes()},
          {"xl/_rels/workbook.bin.rels", rels},
          {"xl/sharedStrings.bin", strings.bytes()},
          {"xl/worksheets/sheet1.bin", sheet.bytes()},
          {"xl/chartsheets/sheet1.bin", Biff12().record(129).bytes()}};
}

TEST(Xlsb, RecordsOfEveryCellKind) {
  tessary::testing::TempDir tmp;
  write_zip(tmp / "book.xlsb", xlsb_parts());
  auto book = open(tmp / "book.xlsb");
  // Both sheets are listed, including the chart sheet, but only the worksheet holds cells.
  ASSERT_EQ(book->sheets().size(), 2u);
  EXPECT_EQ(book->sheets()[0].name, "Players");
  EXPECT_EQ(book->sheets()[1].kind, SheetKind::ChartSheet);
  EXPECT_TRUE(book->read(1).empty());
  Range r = book->read(0);
  // The range starts where the first stored cell is (row 2, column 1), not at A1. expect_cells
  // positions are relative to that corner.
  EXPECT_EQ(r.first_row(), 2u);
  EXPECT_EQ(r.first_col(), 1u);
  EXPECT_EQ(r.height(), 2u);
  EXPECT_EQ(r.width(), 6u);
  testing::expect_cells(r, {
                               {0, 0, Cell::text("shared one")},
                               {0, 1, Cell::text("inline text")},
                               {0, 2, Cell::number(7.5)},
                               {0, 3, Cell::number(1234)},
                               {0, 4, Cell::number(12.34)},
                               {1, 0, Cell::boolean(true)},
                               {1, 1, Cell::error(CellError::NA)},
                               {1, 2, Cell::number(2)},
                               {1, 3, Cell::text("ab")},
                               {1, 4, Cell::error(CellError::Div0)},
                               {1, 5, Cell::text("shared rich")},
                           });
}

TEST(Xlsb, TruncatedRecordIsReported) {
  tessary::testing::TempDir tmp;
  auto parts = xlsb_parts();
  for (auto& [name, content] : parts) {
    if (name == "xl/worksheets/sheet1.bin") {
      // Nine bytes of a complete number record are appended after the sheet's end. That covers its
      // header and the start of its body, so the record's stated length runs past the end of the
      // part. The reader must name record type 5 instead of reading beyond the buffer.
      content += Biff12().record(5, Biff12::cell(1) + Biff12::f64(1)).bytes().substr(0, 9);
    }
  }
  write_zip(tmp / "cut.xlsb", parts);
  EXPECT_EQ(message_of(tmp / "cut.xlsb", 0), "record 5 runs past the end of its part");
}

// The content.xml of a minimal ODS. "%s" marks where ods_content puts the tables.
const char kOds[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0">
<office:body><office:spreadsheet>%s</office:spreadsheet></office:body></office:document-content>
)";

std::string ods_content(const std::string& tables) {
  std::string s = kOds;
  // Only the first "%s" is replaced. Table XML containing "%s" would be left as written.
  return s.replace(s.find("%s"), 2, tables);
}

void write_ods(const fs::path& path, const std::string& tables) {
  // An ODS package needs only these two parts for the reader. The mimetype part identifies the
  // package as a spreadsheet.
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                   {"content.xml", ods_content(tables)}});
}

TEST(Ods, RepeatsExpandOnlyCellsHoldingValues) {
  tessary::testing::TempDir tmp;
  // The tables cover the following: text built from a repeated space (text:c="3" gives three
  // spaces), a tab, a line break and a span; a time kept as ISO text; repeated percentage cells;
  // huge repeats of empty cells; and a covered cell that holds a value. The second table is
  // nothing but empty repeats.
  write_ods(tmp / "r.ods", R"(<table:table table:name="T">
<table:table-header-rows><table:table-row>
 <table:table-cell office:value-type="string"><text:p>a<text:s text:c="3"/>b<text:tab/>c<text:line-break/><text:span>d</text:span></text:p></table:table-cell>
 <table:table-cell office:value-type="time" office:time-value="PT13H45M30S"/>
</table:table-row></table:table-header-rows>
<table:table-row table:number-rows-repeated="2">
 <table:table-cell table:number-columns-repeated="2" office:value-type="percentage" office:value="0.25"/>
 <table:table-cell table:number-columns-repeated="16000"/>
</table:table-row>
<table:table-row-group><table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="16384"/></table:table-row></table:table-row-group>
<table:table-row><table:table-cell/><table:covered-table-cell office:value-type="currency" office:value="-3"/></table:table-row>
</table:table>
<table:table table:name="Empty"><table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="1024"/></table:table-row></table:table>)");
  auto book = open(tmp / "r.ods");
  ASSERT_EQ(book->sheets().size(), 2u);
  Range r;
  auto cost = testing::measure([&] { r = book->read(0); });
  // 1 header row + 2 repeated rows + 1048570 grouped rows + 1 last row gives a height of 1048574.
  // Only cells with a value set the width. The repeated empty cells (16000 and 16384 columns) add
  // none, so the width is 2.
  EXPECT_EQ(r.height(), 1048574u);
  EXPECT_EQ(r.width(), 2u);
  // Only rows holding values are stored: row 0, the two repeated rows 1 and 2, and row 1048573.
  // The empty repeats are counted in the height but not kept.
  EXPECT_EQ(r.kept_rows(), 4u);
  EXPECT_EQ(r.at(0, 0), Cell::text("a   b\tc\nd"));
  EXPECT_EQ(r.at(0, 1), Cell::iso("PT13H45M30S"));
  EXPECT_EQ(r.at(1, 1), Cell::number(0.25));
  // number-columns-repeated="2" with a value fills both columns, and number-rows-repeated="2"
  // copies the row. Rows 1 and 2 therefore each hold 0.25 at columns 0 and 1.
  EXPECT_EQ(r.at(2, 0), Cell::number(0.25));
  // A covered cell still yields its value. Its row index is 1 + 2 + 1048570 = 1048573.
  EXPECT_EQ(r.at(1048573, 1), Cell::number(-3));
  // Expanding a million empty rows must take under a second, so repeats of empty cells must not be
  // walked one by one.
  EXPECT_LT(cost.time.count(), 1000);
  EXPECT_TRUE(book->read(1).empty());
}

TEST(Ods, RepeatedValuesBeyondTheBoundAreRefused) {
  tessary::testing::TempDir tmp;
  // 1000000 rows of 16384 cells, each holding the value 1, would expand to about 16 billion cells.
  // The reader must refuse from the repeat counts before expanding anything.
  write_ods(tmp / "bomb.ods", R"(<table:table table:name="T">
<table:table-row table:number-rows-repeated="1000000"><table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/></table:table-row>
</table:table>)");
  std::string message;
  auto cost = testing::measure([&] { message = message_of(tmp / "bomb.ods", 0); });
  EXPECT_EQ(message, "sheet is too large: 1000000 rows × 16384 columns");
  EXPECT_LT(cost.time.count(), 1000);
  // The refusal must come in under a second and with under 200 MiB (200 << 20 bytes) of peak
  // memory growth.
  EXPECT_LT(cost.peak_growth_bytes, 200u << 20);
}

// A workbook's own content decides under a name in other letter case; nothing readable
// gives "Cannot detect file format", a readable format with a stated fault says why.
TEST(FormatTrial, ContentDecides) {
  tessary::testing::TempDir tmp;
  // An XLSB package named with an upper-case .XLSX. The name's letter case differs from the
  // lower-case extensions, so the format is found by trying the content rather than taken from the
  // name.
  write_zip(tmp / "xlsb-inside.XLSX", xlsb_parts());
  auto book = open(tmp / "xlsb-inside.XLSX");
  EXPECT_EQ(book->format(), Format::Xlsb);
  EXPECT_EQ(book->read(0).at(0, 0), Cell::text("shared one"));

  write_ods(tmp / "ods-inside.XLSM", R"(<table:table table:name="T"><table:table-row>
<table:table-cell office:value-type="boolean" office:boolean-value="true"/></table:table-row></table:table>)");
  EXPECT_EQ(open(tmp / "ods-inside.XLSM")->format(), Format::Ods);

  std::string garbage(5000, '\0');
  // A fixed, repeatable pattern of bytes (i * 7919 % 251) that forms no known container.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7919 % 251);
  write_file(tmp / "garbage.XLSX", garbage);
  write_file(tmp / "garbage.xlsx", garbage);
  std::string zip = testing::read_file(tmp / "xlsb-inside.XLSX");
  // Half of a zip loses its end, so no reader can open it. Under the upper-case name this is a
  // failed trial. Under the lower-case name the zip reader's own error is reported.
  write_file(tmp / "truncated.Xlsx", zip.substr(0, zip.size() / 2));
  write_file(tmp / "truncated.xlsx", zip.substr(0, zip.size() / 2));
  write_file(tmp / "empty.XLSX", "");
  struct Case {
    const char* name;
    const char* message;
  };
  // The upper-case names go through the trial and give the general message. The exact lower-case
  // .xlsx names use only the XLSX reader, and its zip error is passed on. A missing file reports
  // the operating system's error before any format is tried.
  const Case cases[] = {
      {"garbage.XLSX", "Cannot detect file format"},
      {"truncated.Xlsx", "Cannot detect file format"},
      {"empty.XLSX", "Cannot detect file format"},
      {"garbage.xlsx", "cannot open the zip archive: Not a zip archive"},
      {"truncated.xlsx", "cannot open the zip archive: Not a zip archive"},
      {"missing.xlsx", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(tmp / c.name), c.message) << c.name;
}

// A BIFF record as 16-bit little-endian type and length, then the body. The length keeps only its
// low 16 bits.
std::string biff_record(uint16_t type, const std::string& data) {
  std::string s;
  s += static_cast<char>(type & 0xFF);
  s += static_cast<char>(type >> 8);
  s += static_cast<char>(data.size() & 0xFF);
  s += static_cast<char>(data.size() >> 8);
  return s + data;
}

// A 16-byte BOF body. The version goes in the first two bytes and byte 2 holds the substream kind.
// Both the globals and the sheet start with one.
std::string bof(uint16_t version) {
  std::string d(16, '\0');
  d[0] = static_cast<char>(version & 0xFF);
  d[1] = static_cast<char>(version >> 8);
  d[2] = 0x05;  // workbook globals
  return biff_record(0x0809, d);
}

std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}
// The row and column of a cell record, followed by a zero third 16-bit field.
std::string cell_head(uint16_t row, uint16_t col) {
  return le16(row) + le16(col) + le16(0);
}

// A BIFF8 workbook written record by record: a shared string whose characters continue in
// a CONTINUE record in another width, and cells of every kind.
TEST(Xls, HandWrittenBiff8) {
  // The first shared string declares 8 characters. "Tokyo " gives 6 of them in 8-bit width. The
  // remaining 2 come from the CONTINUE record in UTF-16: its first byte switches the width, and 4
  // bytes give 2 characters. The second string, "abc", follows in the same CONTINUE record.
  tessary::testing::TempDir tmp;
  // "Tokyo " in 8-bit characters, then 東京 in UTF-16 after the CONTINUE's option byte.
  std::string sst = le32(2) + le32(2) + le16(8) + std::string(1, '\0') + "Tokyo ";
  std::string cont = std::string(1, '\1') + "\x71\x67\xAC\x4E";
  std::string second = le16(3) + std::string(1, '\0') + "abc";
  // The sheet name as an 8-bit count (5), an option byte of 0 for 8-bit characters, and "Teams".
  std::string sheet_name = std::string(1, '\5') + std::string(1, '\0') + "Teams";
  // The sheet entry must hold the byte offset of the sheet's BOF in the stream, which is the size
  // of the globals. The offset field is always 4 bytes, so the globals have the same size whatever
  // offset they carry. Building once with 0 and again with that size gives the right offset.
  auto globals_with = [&](uint32_t sheet_offset) {
    return bof(0x0600) +
           biff_record(0x0085, le32(sheet_offset) + std::string(2, '\0') + sheet_name) +
           biff_record(0x00FC, sst) + biff_record(0x003C, cont + second) + biff_record(0x000A, "");
  };
  std::string globals = globals_with(0);
  globals = globals_with(static_cast<uint32_t>(globals.size()));
  double pi = 3.25;
  std::string number(8, '\0');
  // The 8 bytes of a double in host byte order. The little-endian layout of the file holds only on
  // a little-endian host.
  std::memcpy(number.data(), &pi, 8);
  // An 8-byte formula result ending in 0xFFFF. With it, the cell at row 4, column 0 takes its text
  // from the record that follows ("ok"), as the expected cells show.
  std::string string_result = std::string(1, '\0') + std::string(5, '\0') + "\xFF\xFF";
  // The record after the two RK cells carries two RK values for row 2, starting at column 0 and
  // ending at column 1. These are 7 and 8, each written as (n << 2) | 2. The second BOF opens a
  // nested chart substream whose number at (9, 9) must not reach the range: the expected height of
  // 5 and width of 2 prove it is skipped. The two closing records end the chart and then the
  // sheet.
  std::string sheet =
      bof(0x0600) + biff_record(0x00FD, cell_head(0, 0) + le32(0)) +
      biff_record(0x00FD, cell_head(0, 1) + le32(1)) +
      biff_record(0x0203, cell_head(1, 0) + number) +
      biff_record(0x027E, cell_head(1, 1) + le32((100u << 2) | 3)) +  // RK 100 / 100
      biff_record(0x00BD, le16(2) + le16(0) + le16(0) + le32((7u << 2) | 2) + le16(0) +
                              le32((8u << 2) | 2) + le16(1)) +
      biff_record(0x0205, cell_head(3, 0) + std::string("\x01\x00", 2)) +
      biff_record(0x0205, cell_head(3, 1) + "\x24\x01") +  // #NUM!
      biff_record(0x0006, cell_head(4, 0) + string_result + std::string(6, '\0')) +
      biff_record(0x0207, le16(2) + std::string(1, '\0') + "ok") +
      biff_record(0x0204, cell_head(4, 1) + le16(3) + std::string(1, '\0') + "lab") + bof(0x0600) +
      biff_record(0x0203, cell_head(9, 9) + number) +  // an embedded chart
      biff_record(0x000A, "") + biff_record(0x000A, "");
  testing::write_ole(tmp / "hand.xls", {{"Workbook", globals + sheet}});
  auto book = open(tmp / "hand.xls");
  ASSERT_EQ(book->sheets().size(), 1u);
  EXPECT_EQ(book->sheets()[0].name, "Teams");
  Range r = book->read(0);
  EXPECT_EQ(r.height(), 5u);
  EXPECT_EQ(r.width(), 2u);
  // The RK at row 1, column 1 is (100 << 2) | 3, which is 100 / 100, so the cell holds 1.
  testing::expect_cells(r, {
                               {0, 0, Cell::text("Tokyo 東京")},
                               {0, 1, Cell::text("abc")},
                               {1, 0, Cell::number(3.25)},
                               {1, 1, Cell::number(1)},
                               {2, 0, Cell::number(7)},
                               {2, 1, Cell::number(8)},
                               {3, 0, Cell::boolean(true)},
                               {3, 1, Cell::error(CellError::Num)},
                               {4, 0, Cell::text("ok")},
                               {4, 1, Cell::text("lab")},
                           });

  // Cut short inside the sheet: the record that runs past the end is named.
  std::string cut = globals + sheet.substr(0, sheet.size() - 30);
  // Dropping the last 30 bytes of the sheet cuts the chart substream, leaving a record whose
  // stated length passes the end of the stream.
  testing::write_ole(tmp / "cut.xls", {{"Workbook", cut}});
  EXPECT_THAT(message_of(tmp / "cut.xls", 0), ::testing::HasSubstr("runs past the end"));
}

TEST(UnsupportedWorkbooks, SayWhy) {
  tessary::testing::TempDir tmp;
  // The same BIFF5 BOF under both stream names, "Book" and "Workbook". Either way the version, not
  // the stream name, decides the message.
  testing::write_ole(tmp / "biff5.xls", {{"Book", bof(0x0500) + biff_record(0x000A, "")}});
  testing::write_ole(tmp / "biff5-workbook.xls",
                     {{"Workbook", bof(0x0500) + biff_record(0x000A, "")}});
  // A bare record with no OLE2 container around it, rejected as an old XLS as well.
  write_file(tmp / "biff4.xls", biff_record(0x0409, std::string(6, '\0')));
  testing::write_ole(tmp / "filepass.xls",
                     {{"Workbook", bof(0x0600) + biff_record(0x002F, std::string(54, '\0')) +
                                       biff_record(0x000A, "")}});
  // A compound file with EncryptionInfo and EncryptedPackage streams. It must be reported as
  // encrypted, not as a damaged XLS or a failed zip.
  testing::write_ole(tmp / "agile.xlsx", {{"EncryptionInfo", std::string(200, '\1')},
                                          {"EncryptedPackage", std::string(4096, '\2')}});
  // The manifest marks content.xml with encryption data, and content.xml is not XML. The manifest
  // must be checked before the content is parsed.
  write_zip(tmp / "encrypted.ods",
            {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
             {"META-INF/manifest.xml",
              "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:"
              "manifest:1.0\"><manifest:file-entry manifest:full-path=\"content.xml\" "
              "manifest:media-type=\"text/xml\"><manifest:encryption-data/></manifest:file-entry>"
              "</manifest:manifest>"},
             {"content.xml", "\x8f\x13 not xml"}});
  // Upper-case copies go through the format trial. The expected messages show that the trial
  // reports these specific failures instead of the general "Cannot detect file format".
  fs::copy_file(tmp / "agile.xlsx", tmp / "agile-trial.XLSX");
  fs::copy_file(tmp / "biff5.xls", tmp / "biff5-trial.XLS");
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"biff5.xls", "XLS files older than Excel 97 are not supported"},
      {"biff5-workbook.xls", "XLS files older than Excel 97 are not supported"},
      {"biff4.xls", "XLS files older than Excel 97 are not supported"},
      {"biff5-trial.XLS", "XLS files older than Excel 97 are not supported"},
      {"filepass.xls", "workbook is encrypted"},
      {"agile.xlsx", "workbook is encrypted"},
      {"agile-trial.XLSX", "workbook is encrypted"},
      {"encrypted.ods", "workbook is encrypted"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(tmp / c.name), c.message) << c.name;
}

// A zip source that yields `size` bytes of repeated shared-string items without holding them.
struct Repeated {
  // size is the total number of bytes the source yields; done counts the bytes given so far.
  uint64_t size, done = 0;
};
zip_int64_t repeated_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<Repeated*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Each open restarts the stream from the first byte, so every read pass sees the same data.
      r->done = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // 1638 items of 40 bytes make a 65520-byte block that is repeated. Reads are filled from it
      // by position modulo its size, so no more than one block is held in memory.
      static const std::string kItems = [] {
        std::string s;
        for (int i = 0; i < 1638; ++i) s += "<si><t>aaaaaaaaaaaaaaaaaaaaaaaa</t></si>";  // 40 bytes
        return s;
      }();
      // At most len bytes and never past size. Once done reaches size, n is 0 and the read returns
      // 0, which ends the stream.
      auto n = static_cast<size_t>(std::min<uint64_t>(len, r->size - r->done));
      auto* out = static_cast<char*>(data);
      // Copies in pieces that each end at the end of the block or of the request, and wraps to the
      // block's start when it runs past.
      for (size_t done = 0; done < n;) {
        size_t at = static_cast<size_t>((r->done + done) % kItems.size());
        size_t take = std::min(n - done, kItems.size() - at);
        std::memcpy(out + done, kItems.data() + at, take);
        done += take;
      }
      r->done += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Only the size is reported valid, so libzip learns the uncompressed length from this
      // source.
      st->size = r->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Lists the commands handled above. Any other command returns -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

TEST(HostileWorkbooks, ZipBombAndWideSheetAreRefusedQuickly) {
  tessary::testing::TempDir tmp;
  // 1 GiB of shared strings deflated to about a megabyte.
  {
    // A valid one-sheet XLSX is written first. Its shared strings part is then replaced in place
    // by the 1 GiB generated stream.
    auto parts = testing::xlsx_parts({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}},
                                     "<si><t>x</t></si>");
    testing::write_zip(tmp / "bomb.xlsx", parts);
    int error = 0;
    zip_t* zip = zip_open((tmp / "bomb.xlsx").c_str(), 0, &error);
    ASSERT_NE(zip, nullptr);
    Repeated bomb{1ull << 30};
    zip_source_t* src = zip_source_function(zip, repeated_source, &bomb);
    zip_int64_t index = zip_file_add(zip, "xl/sharedStrings.xml", src, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    // Deflate at level 1, which compresses the repetitive items well enough to keep the file
    // small.
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    ASSERT_EQ(zip_close(zip), 0);
  }
  EXPECT_LT(fs::file_size(tmp / "bomb.xlsx"), 3u << 20);
  // 4,000 rows with a value in A and in XFD: 65 million cells of rows × width.
  std::string rows;
  // Cells in column A and in XFD, the 16384th column, give a width of 16384. Across 4000 rows that
  // is 4000 × 16384 = 65,536,000 cells, which must be refused from the dimensions alone.
  for (int r = 1; r <= 4000; ++r) {
    rows += fmt::format(
        "<row r=\"{0}\"><c r=\"A{0}\"><v>1</v></c><c r=\"XFD{0}\"><v>2</v></c></row>", r);
  }
  write_zip(tmp / "wide.xlsx", testing::xlsx_parts({{"S", rows}}));

  // A directory entry that understates its part: 64 MiB inflate where 1,000 bytes are said.
  {
    auto parts = testing::xlsx_parts({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}},
                                     "<si><t>x</t></si>");
    testing::write_zip(tmp / "liar.xlsx", parts);
    int error = 0;
    zip_t* zip = zip_open((tmp / "liar.xlsx").c_str(), 0, &error);
    ASSERT_NE(zip, nullptr);
    // 64 MiB of items are added with the default compression, then the recorded size in the
    // headers is rewritten.
    Repeated bomb{64ull << 20};
    zip_source_t* src = zip_source_function(zip, repeated_source, &bomb);
    ASSERT_GE(zip_file_add(zip, "xl/sharedStrings.xml", src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(zip), 0);
    // Both headers of the part carry its size: 64 MiB as four little-endian bytes.
    std::string bytes = testing::read_file(tmp / "liar.xlsx");
    const std::string size = le32(64u << 20), said = le32(1000);
    size_t patched = 0;
    // The 4-byte search restarts just past each match. Exactly two matches must be found: the
    // entry's local header and its central directory record. A third match inside the compressed
    // data would fail the assertion instead of being patched silently.
    for (size_t at = bytes.find(size); at != std::string::npos; at = bytes.find(size, at + 4)) {
      bytes.replace(at, 4, said);
      ++patched;
    }
    ASSERT_EQ(patched, 2u);
    write_file(tmp / "liar.xlsx", bytes);
  }
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"bomb.xlsx", "part xl/sharedStrings.xml is too large: over 256 MiB uncompressed"},
      {"wide.xlsx", "sheet is too large: 4000 rows × 16384 columns"},
      {"liar.xlsx", "part xl/sharedStrings.xml is damaged: larger than its directory entry says"},
  };
  for (const auto& c : cases) {
    std::string message;
    // Each refusal is timed and its peak memory growth is measured. It must come in under a second
    // and under 200 MiB, so none of the parts may be inflated in full first.
    auto cost = testing::measure([&] { message = message_of(tmp / c.name, 0); });
    EXPECT_EQ(message, c.message);
    EXPECT_LT(cost.time.count(), 1000) << c.name;
    EXPECT_LT(cost.peak_growth_bytes, 200u << 20) << c.name;
    std::printf("%s: refused in %lld ms, peak memory grew by %.1f MB\n", c.name,
                static_cast<long long>(cost.time.count()), cost.peak_growth_bytes / 1e6);
  }
}

}  // namespace
}  // namespace tessary::spreadsheet
