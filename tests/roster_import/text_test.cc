// Roster files of delimited text through the dispatcher: cutting lines and cells, the
// quote rules of comma and TAB files, the byte-order mark, the header mapping and the
// files that cannot be read.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "roster_import/import_fixture.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Import = ImportFixture;
using Strings = std::vector<std::string>;

struct TextCase {
  const char* label;
  const char* file;
  std::string bytes;
  Strings headers;
  std::vector<ipc::Json> rows;
};

// Each case writes its bytes to a file in the fixture's temporary directory and compares the whole
// import answer, so the source kind, the headers and every key of every row must match, not just
// the cells named in the case. Several cases reuse "r.csv", and each write truncates the previous
// file.
TEST_F(Import, TextFilesCutIntoLinesAndCells) {
  // Worked example for "three commas are four empty cells": the line ",,," splits into four empty
  // cells. The empty first cell gives a null shortcode, and the other three become cols {"", "",
  // ""}. positional then leaves name null because the first of those cols is empty.
  const TextCase cases[] = {
      {"quoted cell holding a comma",
       "r.csv",
       "\"Smith, John\",12\n",
       {},
       {ImportFixture::positional("Smith, John", {"12"})}},
      {"doubled quote inside quotes",
       "r.csv",
       "a,\"say \"\"hi\"\"\",c\n",
       {},
       {ImportFixture::positional("a", {"say \"hi\"", "c"})}},
      {"a quote anywhere switches quoting in a comma file",
       "r.csv",
       "ab\"c,d\"e\n",
       {},
       {ImportFixture::positional("abc,de", {})}},
      {"quoting still on at the end of the line",
       "r.csv",
       "1,\"Ann, Lee\n2,Bo\n",
       {},
       {ImportFixture::positional("1", {"Ann, Lee"}), ImportFixture::positional("2", {"Bo"})}},
      {"three commas are four empty cells",
       "r.csv",
       ",,,\n",
       {},
       {ImportFixture::positional(nullptr, {"", "", ""})}},
      {"CRLF line ends",
       "r.csv",
       "1,Ann\r\n2,Bo\r\n",
       {},
       {ImportFixture::positional("1", {"Ann"}), ImportFixture::positional("2", {"Bo"})}},
      {"a lone CR is no line break",
       "r.csv",
       "1,Ann\r2,Bo",
       {},
       {ImportFixture::positional("1", {"Ann\r2", "Bo"})}},
      {"blank and whitespace-only lines dropped; the first kept line picks the delimiter",
       "r.csv",
       "\n   \n\t\t\n\r\n1,Ann Lee\n \xC2\xA0\n2\tBo\n",
       {},
       {ImportFixture::positional("1", {"Ann Lee"}), ImportFixture::positional("2\tBo", {})}},
      {"a TAB in the first kept line makes a .csv TAB-separated",
       "r.csv",
       "1\tLee, Ann\n2,Bo\n",
       {},
       {ImportFixture::positional("1", {"Lee, Ann"}), ImportFixture::positional("2,Bo", {})}},
      {"upper-case extension",
       "ROSTER.TSV",
       "7\tAnn\n",
       {},
       {ImportFixture::positional("7", {"Ann"})}},
      {"plain text file", "list.txt", "7,Ann\n", {}, {ImportFixture::positional("7", {"Ann"})}},
      {"a height in a TAB file stays one cell",
       "r.tsv",
       "7\tAnn\t6'2\"\tG\tSr\n",
       {},
       {ImportFixture::positional("7", {"Ann", "6'2\"", "G", "Sr"})}},
      {"a quote opening a TAB cell still quotes",
       "r.tsv",
       "7\t\"Ann\tLee\"\t\"\"\"x\"\"\"\tG\n",
       {},
       {ImportFixture::positional("7", {"Ann\tLee", "\"x\"", "G"})}},
      {"byte-order mark in front of a header",
       "r.csv",
       "\xEF\xBB\xBF"
       "Code,Name\nA1,Ann\n",
       {"code", "name"},
       {ImportFixture::row({{"shortcode", "A1"}, {"name", "Ann"}})}},
      {"byte-order mark in front of data",
       "r.tsv",
       "\xEF\xBB\xBF"
       "07\tAnn\n",
       {},
       {ImportFixture::positional("07", {"Ann"})}},
      {"header with an empty cell in a data row",
       "r.csv",
       "Code,Name,Jersey Number,Team\nA1,Ann Lee,,Hawks\n",
       {"code", "name", "jersey number", "team"},
       {ImportFixture::row({{"shortcode", "A1"}, {"name", "Ann Lee"}, {"team", "Hawks"}})}},
      {"header-less: at most five caption columns, jersey 07 kept",
       "r.csv",
       "12,Ann Lee,Hawks,G,Senior,x,y\n07, Bo \n",
       {},
       {ImportFixture::positional("12", {"Ann Lee", "Hawks", "G", "Senior", "x"}),
        ImportFixture::positional("07", {"Bo"})}},
      {"header-less: no shortcode, no name",
       "r.csv",
       ",Ann Lee\n12\n , ,x\n",
       {},
       {ImportFixture::positional(nullptr, {"Ann Lee"}), ImportFixture::positional("12", {}),
        ImportFixture::positional(nullptr, {"", "x"})}},
      {"Unicode whitespace trimmed, inner text untouched",
       "r.csv",
       "\xC2\xA0"
       "12\xE2\x80\x83,  Zoë  Ångström \xE2\x80\x83\n",
       {},
       {ImportFixture::positional("12", {"Zoë  Ångström"})}},
  };
  // One test body runs every case, so the trace adds the case's label to any failure in this
  // iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = write(c.file, c.bytes);
    // Every text file is expected to report the source kind "tsv", whether its extension is .csv,
    // .tsv or .txt and whatever delimiter it was cut on.
    EXPECT_EQ(import_ok(path), result("tsv", c.headers, c.rows));
  }
}

// One case of the header table. headers holds the header cells as the import reports them, trimmed
// and lower-cased. An empty headers list means the first line was expected to be taken as data.
struct HeaderCase {
  const char* label;
  std::string csv;
  Strings headers;
  std::vector<ipc::Json> rows;
};

// Worked example for "the first column under a field's name wins": in "Code,ID,Name,Player" the
// row gives shortcode A1 and name Ann. Player, which maps to name in the case after it, loses to
// the earlier Name column, and X9 and Bo appear nowhere.
TEST_F(Import, HeaderRowsMapColumnsByName) {
  // In the last case, matching strips only spaces, '-' and '_'. The non-ASCII whitespace inside
  // "First…Name" and "Team…Name" is therefore kept, and neither header maps a field; only
  // shortcode is set. The two trailing empty header cells are still reported as "", and the
  // five-cell data row is shorter than the seven headers.
  const HeaderCase cases[] = {
      {"spelling of the shortcode's name",
       "Short Code,short-code,SHORT_CODE\nA,B,C\n",
       {"short code", "short-code", "short_code"},
       {ImportFixture::row({{"shortcode", "A"}})}},
      {"First Name names first_name, Jersey # nothing",
       "Code,First Name,Jersey #\nA1,Ann,7\n",
       {"code", "first name", "jersey #"},
       {ImportFixture::row({{"shortcode", "A1"}, {"first_name", "Ann"}})}},
      {"the first column under a field's name wins",
       "Code,ID,Name,Player\nA1,X9,Ann,Bo\n",
       {"code", "id", "name", "player"},
       {ImportFixture::row({{"shortcode", "A1"}, {"name", "Ann"}})}},
      {"every field under another of its names",
       "Suffix,Prefix,League,Division,Club,Pos,No,Family Name,Given Name,Player,Key\n"
       "s,p,l,d,c,G,07,Lee,Ann,Ann Lee,K1\n",
       {"suffix", "prefix", "league", "division", "club", "pos", "no", "family name", "given name",
        "player", "key"},
       {ImportFixture::row({{"shortcode", "K1"},
                            {"name", "Ann Lee"},
                            {"first_name", "Ann"},
                            {"last_name", "Lee"},
                            {"jersey", "07"},
                            {"position", "G"},
                            {"team", "c"},
                            {"conf", "d"},
                            {"league", "l"},
                            {"prefix", "p"},
                            {"suffix", "s"}})}},
      {"a header naming no shortcode is data",
       "Name,Number\nAnn,7\n",
       {},
       {ImportFixture::positional("Name", {"Number"}), ImportFixture::positional("Ann", {"7"})}},
      {"short rows give null for the columns they miss",
       "Code,Name,Team\nA1\nA2,,\nA3, Bo\n",
       {"code", "name", "team"},
       {ImportFixture::row({{"shortcode", "A1"}}), ImportFixture::row({{"shortcode", "A2"}}),
        ImportFixture::row({{"shortcode", "A3"}, {"name", "Bo"}})}},
      {"rows without a shortcode and repeated ones are kept",
       "Code,Name\n,Ann\nA1,Bo\nA1,Cy\n",
       {"code", "name"},
       {ImportFixture::row({{"name", "Ann"}}),
        ImportFixture::row({{"shortcode", "A1"}, {"name", "Bo"}}),
        ImportFixture::row({{"shortcode", "A1"}, {"name", "Cy"}})}},
      {"a header alone gives no rows", "Code,Name\n", {"code", "name"}, {}},
      {"headers trimmed and lower-cased beyond ASCII; only spaces, - and _ removed",
       "  CODE ,ÉQUIPE,\xC2\xA0STRASSE Ä\xE2\x80\x83,First\xE2\x80\x83Name,Team\xC2\xA0Name,,\n"
       "A1,x,y,Ann,z\n",
       {"code", "équipe", "strasse ä", "first\xE2\x80\x83name", "team\xC2\xA0name", "", ""},
       {ImportFixture::row({{"shortcode", "A1"}})}},
  };
  // All cases share the file name "h.csv", and each write overwrites the last one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = write("h.csv", c.csv);
    EXPECT_EQ(import_ok(path), result("tsv", c.headers, c.rows));
  }
}

// Builds one file for each read failure: a directory with a roster extension, a TAB file with a
// broken UTF-8 sequence, a whitespace-only file, a zero-byte file and a .xlsx that is not a zip
// archive.
TEST_F(Import, UnreadablePathsAndFilesFailWithTheirMessage) {
  const auto dir = dir_.path().string();
  fs::create_directory(dir_ / "folder.csv");
  write("bad.tsv", "7\tAnn\xC3(\n");
  // Every line here is whitespace and gets dropped. Nothing is left, so the message is the same
  // one the zero-byte file gives.
  write("blank.csv", " \n\t\t\r\n\xC2\xA0\n");
  write("empty.txt", "");
  write("junk.xlsx", "not a workbook at all");
  struct Case {
    std::string path;
    std::string message;
  };
  // The messages show which check answers first. The empty path is refused before any extension
  // test. Only the last extension counts: "roster.csv.bak" and ".XLSB" are unsupported.
  // "roster.xlam" is refused by its extension even though no such file exists. "bad.tsv\0.csv", 12
  // bytes long, ends in .csv, so it goes to the text reader, which then fails on the NUL; the
  // expected text shows that byte written as "\0".
  const Case cases[] = {
      {"", "import path is empty"},
      {dir + "/missing.csv",
       "read " + dir + "/missing.csv: No such file or directory (os error 2)"},
      {dir + "/folder.csv", "read " + dir + "/folder.csv: Is a directory (os error 21)"},
      {dir + "/bad.tsv", "read " + dir + "/bad.tsv: stream did not contain valid UTF-8"},
      {dir + "/blank.csv", "file is empty"},
      {dir + "/empty.txt", "file is empty"},
      {dir + "/missing.xlsx",
       "open xlsx " + dir + "/missing.xlsx: No such file or directory (os error 2)"},
      {dir + "/junk.xlsx",
       "open xlsx " + dir + "/junk.xlsx: cannot open the zip archive: Not a zip archive"},
      {dir + "/Roster.ods",
       "unsupported file type: " + dir + "/Roster.ods (expected .tsv, .csv, .xlsx, .xls)"},
      {dir + "/Roster.XLSB",
       "unsupported file type: " + dir + "/Roster.XLSB (expected .tsv, .csv, .xlsx, .xls)"},
      {"roster.xlam", "unsupported file type: roster.xlam (expected .tsv, .csv, .xlsx, .xls)"},
      {"roster.csv.bak",
       "unsupported file type: roster.csv.bak (expected .tsv, .csv, .xlsx, .xls)"},
      {"   ", "unsupported file type:     (expected .tsv, .csv, .xlsx, .xls)"},
      {std::string("bad.tsv\0.csv", 12),
       "read bad.tsv\\0.csv: file name contained an unexpected NUL byte"},
  };
  // The trace shows the path, so an empty or blank path is visible only through the expected
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(import_error(c.path), c.message);
  }
  // With no path key at all, the dispatcher refuses the arguments itself. The value is compared
  // with the whole string.
  auto r = call("roster_import_read", ipc::Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `path` for command `roster_import_read`: command "
            "roster_import_read missing required key path");
}

// A FIFO behind a roster name would block a reader waiting for a writer that never comes.
TEST_F(Import, FifoIsRefusedWithoutWaiting) {
  // The text reader and the workbook reader are both checked, each with the prefix its open errors
  // carry.
  for (const auto& [name, prefix] : {std::pair{"pipe.tsv", std::string("read ")},
                                     std::pair{"pipe.xlsx", std::string("open xlsx ")}}) {
    const auto path = (dir_ / name).string();
    // ASSERT stops the test if the FIFO cannot be made, since the remaining checks need it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears. An answer within one second shows
    // that the file type is checked before any read starts.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(import_error(path), prefix + path + ": not a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

TEST_F(Import, TextFilesAreReadUpToSixtyFourMebibytes) {
  const auto big = write("big.csv", "");
  // 65u << 20 is 65 × 1,048,576 = 68,157,440 bytes, one MiB over the limit. The file is
  // zero-filled, and the size check alone refuses it.
  fs::resize_file(big, (65u << 20));
  EXPECT_EQ(import_error(big.string()), "read " + big.string() + ": file is larger than 64 MiB");
  // Exactly at the limit the file is read: one line of spaces, so nothing is left.
  const auto edge = write("edge.csv", std::string((64u << 20) - 1, ' ') + "\n");
  // The file is 67,108,863 spaces plus a newline, exactly 67,108,864 bytes, so it passes the size
  // check. Its only line is whitespace and is dropped, which gives "file is empty" rather than the
  // size error. This shows the limit is inclusive.
  EXPECT_EQ(import_error(edge.string()), "file is empty");
}

// Names with spaces, quotes, non-ASCII letters and upper-case extensions are opened as given.
TEST_F(Import, OddFileNamesAreOpenedAsGiven) {
  // The names include spaces, quotes, non-ASCII letters, a leading dash, mixed-case extensions and
  // ".csv", a name that is all extension. Each must still be read as a text file.
  const std::string names[] = {"Team Roster (2024) – Zoë's \"A\" #1.CSV", "rö ster.Tsv", ".csv",
                               "-x.TXT"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto path = write(name, "7,Ann\n");
    // Every name gets the same one-row header-less answer, so the file name changes nothing but
    // which reader is picked.
    EXPECT_EQ(import_ok(path.string()), result("tsv", {}, {positional("7", {"Ann"})}));
  }
}

}  // namespace
}  // namespace tessary::testing
