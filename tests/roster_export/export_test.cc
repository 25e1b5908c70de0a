// rosters_export_tsv and rosters_export_xlsx through the real command table: the TSV's
// exact bytes, the workbook's package XML, the workbook as LibreOffice and our own reader
// see it, failures that must leave an existing file alone, and a killed export.
#include <gtest/gtest.h>

#include <signal.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/process.h"
#include "rosters/export.h"
#include "spreadsheet/workbook.h"
#include "support/cli.h"
#include "support/command_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Reads the whole file in binary mode, so the comparisons below see the exact bytes with no
// newline translation.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream truncates the file and is closed at the end of this statement, so the bytes
// are on disk before the next step reads or exports over them.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Concatenates `n` copies of `unit`; with `n` of zero the result is empty.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// One part of a zip package, read with libzip.
std::string zip_part(const fs::path& package, const char* name) {
  // libzip stores its error code in `err`, but it is not reported; a file that is not a zip
  // records a test failure and gives an empty string, which the callers' XML load then rejects.
  int err = 0;
  zip_t* z = zip_open(package.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    ADD_FAILURE() << "not a zip package: " << package;
    return {};
  }
  std::string out;
  zip_stat_t st;
  // The part is stat'ed first to learn its uncompressed size, then opened; a failure of either
  // step counts as the part being missing.
  zip_file_t* f = zip_stat(z, name, 0, &st) == 0 ? zip_fopen(z, name, 0) : nullptr;
  if (f == nullptr) {
    ADD_FAILURE() << name << " missing in " << package;
  } else {
    // The buffer is sized from the stat, and the read must fill all of it or the test fails.
    out.resize(st.size);
    EXPECT_EQ(zip_fread(f, out.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
  }
  // The archive is closed on both the found and the missing branch.
  zip_close(z);
  return out;
}

// Sorted so the comparison does not depend on the order the directory iterator returns entries.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `CommandFixture` supplies the `ok`, `error` and `call` helpers that run commands through the
// command table; `dir_` is a fresh temporary directory for each test.
class RosterExport : public ::testing::Test, public testing::CommandFixture {
 protected:
  // Builds the argument object both export commands take: the path as a string, the header cells
  // and the rows as lists of strings.
  ipc::Json args(const fs::path& path, const std::vector<std::string>& header, const Rows& rows) {
    return {{"path", path.string()}, {"header", header}, {"rows", rows}};
  }
  testing::TempDir dir_;
};

TEST_F(RosterExport, TsvBytesAreExactlyTheCellsTabsAndLineFeeds) {
  struct Case {
    const char* label;
    std::vector<std::string> header;
    Rows rows;
    std::string bytes;
  };
  // In the CR/LF case the cell "\r\n" becomes two spaces, not one, so each character is replaced
  // on its own rather than a CR LF pair being merged.
  const Case cases[] = {
      {"two rows of three cells, no header",
       {},
       {{"12", "Ann", "Hawks"}, {"07", "Bo", "Owls"}},
       "12\tAnn\tHawks\n07\tBo\tOwls\n"},
      {"a header and no rows", {"Code", "Name", "Team"}, {}, "Code\tName\tTeam\n"},
      {"nothing at all: an empty file", {}, {}, ""},
      {"TAB, CR and LF inside a cell each become one space",
       {"A\tB"},
       {{"x\ty\rz\nw", "\r\n"}},
       "A B\nx y z w\t  \n"},
      {"an empty row is an empty line; empty cells keep their TABs",
       {},
       {{"a"}, {}, {"", "b", ""}},
       "a\n\n\tb\t\n"},
      {"rows of different lengths, longer than the header",
       {"Code", "Name"},
       {{"1"}, {"2", "Bo", "extra", "more"}},
       "Code\tName\n1\n2\tBo\textra\tmore\n"},
      {"quotes, commas, formula-like text and non-ASCII written unchanged",
       {},
       {{"=1+1", "Jordan \"JJ\" Smith", "6'2\"", "a,b", "'07", "Zoë 日本", "@SUM(A1)"}},
       "=1+1\tJordan \"JJ\" Smith\t6'2\"\ta,b\t'07\tZoë 日本\t@SUM(A1)\n"},
  };
  // Every case writes to the same path, so each export replaces the file the previous case left;
  // the command's answer is the number of data rows, never counting the header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = dir_ / "roster.tsv";
    EXPECT_EQ(ok("rosters_export_tsv", args(path, c.header, c.rows)), c.rows.size())
        << "the answer counts data rows only";
    EXPECT_EQ(read_bytes(path), c.bytes);
  }
}

TEST_F(RosterExport, TsvLinesOneAtATime) {
  std::string out;
  // An empty cell list gives a bare line feed, two empty cells a single TAB, and "a\r\n" becomes
  // "a" followed by two spaces.
  rosters::write_tsv_line(out, {});
  rosters::write_tsv_line(out, {"", ""});
  rosters::write_tsv_line(out, {"a\r\n"});
  EXPECT_EQ(out, "\n\t\na  \n");
}

TEST_F(RosterExport, FailuresNameThePathAndKeepWhatWasThere) {
  const auto missing = (dir_ / "no-such-folder").string();
  write_bytes(dir_ / "keep.xlsx", "previous workbook");
  // 32,768 characters: one more than the limit the expected messages name.
  const std::string too_long(32'768, 'a');
  struct Case {
    const char* command;
    ipc::Json args;
    std::string error;
  };
  // With 16,385 cells the zero-based column indices run 0 to 16,384, and only the last one is out
  // of range, which is why the messages name col 16384.
  const Case cases[] = {
      {"rosters_export_tsv", args("", {}, {{"a"}}), "TSV path is empty"},
      {"rosters_export_xlsx", args("", {}, {{"a"}}), "XLSX path is empty"},
      {"rosters_export_tsv", args(missing + "/r.tsv", {}, {{"a"}}),
       "write " + missing + "/r.tsv: No such file or directory (os error 2)"},
      {"rosters_export_xlsx", args(missing + "/r.xlsx", {}, {{"a"}}),
       "save xlsx " + missing +
           "/r.xlsx: Error creating output xlsx file. Usually a permissions error.: No such file "
           "or directory (os error 2)"},
      {"rosters_export_tsv", args(std::string("r\0.tsv", 6), {}, {{"a"}}),
       "write r\\0.tsv: file name contained an unexpected NUL byte"},
      {"rosters_export_xlsx", args(std::string("r\0.xlsx", 7), {}, {{"a"}}),
       "save xlsx r\\0.xlsx: file name contained an unexpected NUL byte"},
      // The position in `rows`, not the sheet row: the header takes sheet row 0.
      {"rosters_export_xlsx", args(dir_ / "keep.xlsx", {"H"}, {{"a"}, {"b"}, {"c", too_long}}),
       "xlsx row 2 col 1: String exceeds Excel's limit of 32,767 characters."},
      {"rosters_export_xlsx", args(dir_ / "keep.xlsx", {}, {{}, {}, {"c", too_long}}),
       "xlsx row 2 col 1: String exceeds Excel's limit of 32,767 characters."},
      {"rosters_export_xlsx", args(dir_ / "keep.xlsx", {"A", too_long}, {}),
       "xlsx header col 1: String exceeds Excel's limit of 32,767 characters."},
      {"rosters_export_xlsx", args(dir_ / "keep.xlsx", std::vector<std::string>(16'385, "h"), {}),
       "xlsx header col 16384: Worksheet row or column index out of range."},
      {"rosters_export_xlsx", args(dir_ / "keep.xlsx", {}, {std::vector<std::string>(16'385, "")}),
       "xlsx row 0 col 16384: Worksheet row or column index out of range."},
  };
  // Each message is compared whole; the trace shows which expected message a failure belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error(c.command, c.args), c.error);
  }
  // Every failing XLSX case targeted keep.xlsx, yet its old bytes survive.
  EXPECT_EQ(read_bytes(dir_ / "keep.xlsx"), "previous workbook");
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"keep.xlsx"})
      << "no temporary file left behind, nothing written at a cut-short name";

  // A number inside `rows` fails argument decoding before any export runs; only the message's
  // prefix is fixed.
  auto r = call("rosters_export_tsv", {{"path", "x.tsv"}, {"header", {"a"}}, {"rows", {{"a", 7}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(
      r.value.get<std::string>().starts_with("invalid args `rows` for command "
                                             "`rosters_export_tsv`"))
      << r.value;
}

// Each target starts as 100,000 bytes of 'x', and its extension picks which export command runs.
TEST_F(RosterExport, ExportingOverAnExistingFileReplacesIt) {
  for (const char* name : {"r.tsv", "r.xlsx"}) {
    SCOPED_TRACE(name);
    const auto path = dir_ / name;
    write_bytes(path, std::string(100'000, 'x'));
    const char* command =
        fs::path(name).extension() == ".tsv" ? "rosters_export_tsv" : "rosters_export_xlsx";
    EXPECT_EQ(ok(command, args(path, {}, {{"7", "Ann"}})), 1);
    const std::string now = read_bytes(path);
    if (fs::path(name).extension() == ".tsv") {
      EXPECT_EQ(now, "7\tAnn\n");
    } else {
      EXPECT_TRUE(now.starts_with("PK")) << "a zip package, not the old bytes";
      // A workbook shorter than the old file shows the old bytes were not kept past the new end,
      // as they would be if the file were overwritten in place without truncation.
      EXPECT_LT(now.size(), 100'000u);
    }
  }
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"r.tsv", "r.xlsx"}));
}

// The package as written: one sheet, bold only in the header's format, string cells only.
TEST_F(RosterExport, WorkbookPackageHoldsStringCellsAndABoldHeader) {
  // The answer is 3 although one of the rows is empty: it counts rows given, not rows with text.
  const auto path = dir_ / "r.xlsx";
  EXPECT_EQ(ok("rosters_export_xlsx",
               args(path, {"Code", "", "Name"},
                    {{"07", "", "=HYPERLINK(\"http://example.org\")"}, {}, {"+1", "-1"}})),
            3);

  pugi::xml_document book, styles, sheet;
  ASSERT_TRUE(book.load_string(zip_part(path, "xl/workbook.xml").c_str()));
  ASSERT_TRUE(styles.load_string(zip_part(path, "xl/styles.xml").c_str()));
  ASSERT_TRUE(sheet.load_string(zip_part(path, "xl/worksheets/sheet1.xml").c_str()));

  // `local-name()` matches the elements whatever namespace prefix the package declares.
  auto sheets = book.select_nodes("//*[local-name()='sheet']");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_STREQ(sheets.first().node().attribute("name").value(), "Sheet1");

  // Two fonts: the default and the same font in bold; two cell formats using them.
  auto fonts = styles.select_nodes("//*[local-name()='fonts']/*[local-name()='font']");
  ASSERT_EQ(fonts.size(), 2u);
  // Prints every child of a font except `<b>`, so two fonts that differ only in bold print the
  // same.
  auto font_without_bold = [](pugi::xml_node font) {
    std::ostringstream s;
    for (auto child : font.children()) {
      if (std::string_view(child.name()) != "b") child.print(s, "", pugi::format_raw);
    }
    return s.str();
  };
  EXPECT_FALSE(fonts[0].node().child("b"));
  EXPECT_TRUE(fonts[1].node().child("b"));
  EXPECT_EQ(font_without_bold(fonts[0].node()), font_without_bold(fonts[1].node()))
      << "bold is the header format's only difference";
  EXPECT_NE(font_without_bold(fonts[0].node()).find("Calibri"), std::string::npos);
  auto xfs = styles.select_nodes("//*[local-name()='cellXfs']/*[local-name()='xf']");
  ASSERT_EQ(xfs.size(), 2u);
  // The second cell format must point at font 1, the bold one; the header cells use this format.
  EXPECT_STREQ(xfs[1].node().attribute("fontId").value(), "1");

  // A `std::map` orders the references as strings, so the list below runs column by column: A1,
  // A2, A4, then B, then C. Sheet row 3 is the empty data row, and the empty data cell B2 is
  // absent.
  std::map<std::string, pugi::xml_node> cells;
  for (auto c : sheet.select_nodes("//*[local-name()='c']")) {
    cells[c.node().attribute("r").value()] = c.node();
  }
  std::vector<std::string> refs;
  for (const auto& [ref, node] : cells) refs.push_back(ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"A1", "A2", "A4", "B1", "B4", "C1", "C2"}))
      << "empty data cells absent, the empty header cell present";
  EXPECT_TRUE(sheet.select_nodes("//*[local-name()='f']").empty()) << "never a formula";
  for (const auto& [ref, node] : cells) {
    SCOPED_TRACE(ref);
    // With only sheet rows 1, 2 and 4 written, a reference ending in '1' is always a header cell.
    const bool header = ref.back() == '1';
    // An `s` of "1" is cellXfs index 1, the bold format; data cells carry no `s` attribute, which
    // reads as "".
    EXPECT_EQ(std::string(node.attribute("s").value()), header ? "1" : "");
    if (ref == "B1") {
      // The empty header cell carries the bold style but no type and no value.
      EXPECT_STREQ(node.attribute("t").value(), "") << "a bold blank";
      EXPECT_FALSE(node.child("v"));
    } else {
      EXPECT_STREQ(node.attribute("t").value(), "s") << "a string cell";
    }
  }
}

// Row one fills columns A to G, with F empty; row two adds only the long name in B.
TEST_F(RosterExport, ColumnWidthsGrowWithTheWidestTextUpTo255) {
  const auto path = dir_ / "w.xlsx";
  ok("rosters_export_xlsx", args(path, {"No"},
                                 {{"7", "Ann", "abcde", "日本語", std::string(300, 'w'), "", "x"},
                                  {"", "Annabelle Smith-Jones"}}));
  pugi::xml_document sheet;
  ASSERT_TRUE(sheet.load_string(zip_part(path, "xl/worksheets/sheet1.xml").c_str()));
  std::map<int, double> width;
  for (auto col : sheet.select_nodes("//*[local-name()='col']")) {
    auto n = col.node();
    // Each `<col>` element must cover exactly one column.
    EXPECT_EQ(n.attribute("min").as_int(), n.attribute("max").as_int());
    EXPECT_LE(n.attribute("width").as_double(), 255.0);
    // Widths are keyed by the one-based column number taken from `min`.
    width[n.attribute("min").as_int()] = n.attribute("width").as_double();
  }
  // Columns A, B, C, D, E and G hold text, six in all; F holds only an empty cell.
  ASSERT_EQ(width.size(), 6u) << "a column holding no text keeps the default width";
  // Column A holds "No" and "7", B holds the 21-character name from the second row.
  EXPECT_LT(width[1], width[2] - 10) << "the longer name in the second row widens B";
  EXPECT_LT(width[3], width[4]) << "three wide characters take more room than five narrow";
  // 300 'w' characters would need more than the cap, so column E is held at exactly 255.
  EXPECT_EQ(width[5], 255.0);
  EXPECT_EQ(width.count(6), 0u);
  EXPECT_LT(width[7], width[3]);

  // Each of the three wide characters counts 2, a combining mark counts 0, and each invalid byte
  // counts 1.
  EXPECT_EQ(rosters::display_width("日本語"), 6u);
  EXPECT_EQ(rosters::display_width("Zoe\xCC\x88"), 3u) << "a combining mark takes no room";
  EXPECT_EQ(rosters::display_width("\xFF\xFE"), 2u) << "stray bytes still count";
}

// Cells that look like formulas, numbers or escapes stay text for every reader.
const Rows kTrickyRows = {
    {"=1+1", "07", "@SUM(A1)", "+1", "-1"},
    {"=HYPERLINK(\"http://example.org\",\"x\")", "6'2\"", "_x0041_",
     "a\x01"
     "b\x1f"
     "c",
     "Zoë 日本"},
};

// The exported workbook is read back with the project's own spreadsheet reader rather than parsed
// by hand.
TEST_F(RosterExport, OurReaderGetsTheSameCellsBack) {
  const auto path = dir_ / "r.xlsx";
  // 32,767 copies of "é" are 65,534 bytes in UTF-8 yet the export succeeds, so the limit is
  // counted in characters, not bytes.
  const std::string accents = repeat("é", 32'767);
  Rows rows = kTrickyRows;
  rows.push_back({accents});
  // The header's empty second cell checks that a blank header cell reads back as empty.
  ok("rosters_export_xlsx", args(path, {"Code", "", "Name"}, rows));

  auto book = spreadsheet::open(path);
  ASSERT_EQ(book->sheets().size(), 1u);
  EXPECT_EQ(book->sheets()[0].name, "Sheet1");
  auto range = book->read(0);
  // The range must start at A1 and hold the header plus one sheet row per data row.
  ASSERT_EQ(range.first_row(), 0u);
  ASSERT_EQ(range.first_col(), 0u);
  ASSERT_EQ(range.height(), rows.size() + 1);
  EXPECT_EQ(range.at(0, 0), spreadsheet::Cell::text("Code"));
  // The blank header cell reads as an empty cell, not as an empty text value.
  EXPECT_TRUE(range.at(0, 1).empty());
  // Every given cell, including the control characters and the "_x0041_" text, must come back as
  // the same text.
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      SCOPED_TRACE(fmt::format("row {} col {}", r, c));
      EXPECT_EQ(range.at(static_cast<uint32_t>(r + 1), static_cast<uint32_t>(c)),
                spreadsheet::Cell::text(rows[r][c]));
    }
  }
}

TEST_F(RosterExport, LibreOfficeShowsFormulaLikeCellsAsText) {
  const auto path = dir_ / "book.xlsx";
  ok("rosters_export_xlsx", args(path, {"A", "B", "C", "D", "E"}, {kTrickyRows[0]}));
  // A profile directory of its own keeps LibreOffice from using or locking the user's profile.
  testing::TempDir profile;
  auto r = platform::run_process(
      {"soffice", "--headless", "--norestore",
       "-env:UserInstallation=file://" + profile.path().string(), "--convert-to", "csv", "--outdir",
       dir_.path().string(), path.string()},
      {}, {}, 3min);
  ASSERT_TRUE(r.success()) << r.out << r.err;
  // The CSV shows the formula-like cells as their literal text and keeps the leading zero of "07".
  EXPECT_EQ(read_bytes(dir_ / "book.csv"), "A,B,C,D,E\n=1+1,07,@SUM(A1),+1,-1\n");
}

// Writes a TSV and reads it back through the import command, which puts the first cell in
// `shortcode` and the rest in `cols`.
TEST_F(RosterExport, TsvRoundTripThroughTheImport) {
  const auto path = dir_ / "round.tsv";
  const Rows rows = {{"12", "Jordan \"JJ\" Smith", "6'2\"", "Hawks"}, {"07", "Ann, Lee", "5'9\""}};
  ok("rosters_export_tsv", args(path, {}, rows));
  auto back = ok("roster_import_read", {{"path", path.string()}});
  ASSERT_EQ(back.at("rows").size(), rows.size()) << back;
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = back.at("rows")[r];
    EXPECT_EQ(row.at("shortcode"), rows[r][0]);
    // The second row has three cells, so two come back in `cols`; the comma in "Ann, Lee" stays
    // inside its cell because only TABs split cells.
    EXPECT_EQ(row.at("cols"), std::vector<std::string>(rows[r].begin() + 1, rows[r].end()));
  }
}

// The export runs in a child that is killed at several moments: the path holds either the
// previous file or the whole new one, never a part.
TEST(RosterExportKill, AKilledExportLeavesTheOldFileOrTheCompleteNewOne) {
  // `home` serves as the CLI's home directory and also holds the exported file.
  testing::TempDir home;
  const auto path = home / "roster.tsv";
  Rows rows;
  std::string expected;
  // 100,000 rows make the export long enough to be killed partway; `expected` is built in the
  // TSV's own line format.
  for (int i = 0; i < 100'000; ++i) {
    rows.push_back({std::to_string(i), "Player " + std::to_string(i), "Team"});
    expected += fmt::format("{}\tPlayer {}\tTeam\n", i, i);
  }
  // One JSON request line, as the `serve` mode reads it on its input.
  const std::string line =
      ipc::Json{{"id", 1},
                {"cmd", "rosters_export_tsv"},
                {"args", {{"path", path.string()}, {"header", ipc::Json::array()}, {"rows", rows}}}}
          .dump() +
      "\n";
  const std::string old = "the previous roster\n";
  // The old file is rewritten before each spawn, so every kill starts from the same previous
  // content.
  auto start = [&] {
    write_bytes(path, old);
    auto child =
        platform::Child::spawn({testing::cli_path(), "--home", home.path().string(), "serve"});
    EXPECT_TRUE(child.write_input(line, 60s));
    return child;
  };
  // How long a whole export takes from the start, here, under this build's sanitizers.
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto child = start();
    // Lines without an `id`, such as the ready line, are skipped until the reply to the request
    // arrives.
    auto reply = child.read_line(120s);  // {"ready":true} first
    while (reply && !ipc::Json::parse(*reply).contains("id")) reply = child.read_line(120s);
    ASSERT_TRUE(reply);
    // An unkilled run must answer 100,000 rows and leave exactly the expected bytes.
    EXPECT_EQ(ipc::Json::parse(*reply).value("ok", ipc::Json()), 100'000) << *reply;
    EXPECT_EQ(read_bytes(path), expected);
  }
  // `whole` runs from the spawn to the reply and is the yardstick for the kill times below.
  const auto whole = std::chrono::steady_clock::now() - t0;
  int old_seen = 0, new_seen = 0;
  // Each kill comes at a share of `whole` after the spawn: if `whole` were 2 s, share 0.6 would
  // kill at 1.2 s. Share 1.2 comes after a whole export would normally have finished.
  for (double share : {0.3, 0.6, 0.8, 0.9, 0.95, 1.2}) {
    SCOPED_TRACE(share);
    const auto begun = std::chrono::steady_clock::now();
    auto child = start();
    std::this_thread::sleep_until(
        begun + std::chrono::duration_cast<std::chrono::steady_clock::duration>(whole * share));
    // SIGKILL cannot be caught, so nothing in the child can clean up before it dies.
    child.send_signal(SIGKILL);
    (void)child.communicate({}, 30s);
    // Only two contents are accepted: the untouched old file or the complete new one.
    const std::string now = read_bytes(path);
    EXPECT_TRUE(now == old || now == expected) << "a file of " << now.size() << " bytes";
    (now == old ? old_seen : new_seen)++;
  }
  // Without a kill the new file arrives whole.
  write_bytes(path, old);
  // A one-shot CLI run after the kills, still over the old file, must write the new contents
  // whole.
  auto r = testing::invoke_cli(
      home.path(), "rosters_export_tsv",
      ipc::Json{{"path", path.string()}, {"header", {"H"}}, {"rows", {{"1"}}}}.dump());
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_EQ(read_bytes(path), "H\n1\n");
  // How many kills left the old or the new file depends on timing, so the counts are recorded
  // rather than asserted.
  RecordProperty("old_seen", old_seen);
  RecordProperty("new_seen", new_seen);
}

}  // namespace
}  // namespace tessary
