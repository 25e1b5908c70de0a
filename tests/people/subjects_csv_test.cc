// The subjects CSV exchange through the dispatcher on the real migrated database: fixture
// files the tests write, the export → edit → preview → apply round trip, and a file saved
// by a real spreadsheet program (LibreOffice).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/fixtures.h"
#include "people/people_fixture.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kHeader =
    "record_id,person_id,display_name,grade_or_year,team_or_group,jersey_number,is_staff";
constexpr const char* kExpected =
    "Expected: [record_id, person_id, display_name, grade_or_year, team_or_group, jersey_number, "
    "is_staff]";
constexpr const char* kSameCategory = "Two people can't share a Person ID inside one category.";

class SubjectsCsv : public PeopleTest {
 protected:
  void SetUp() override {
    north = org("North");
    team_a = category(north, "A");
    team_b = category(north, "B");
    ann = subject(north, "P1", "Ann", team_a);
    bob = subject(north, "P2", "Bob", team_a);
    cid = subject(north, "P3", "Cid", team_a);
    dee = subject(north, "P1", "Dee", team_b);  // the same Person ID in another team
  }

  // The text with {ann}, {bob}, {cid} and {dee} replaced by their Record IDs.
  std::string with_ids(const std::string& text) const {
    return fmt::format(fmt::runtime(text), fmt::arg("ann", ann), fmt::arg("bob", bob),
                       fmt::arg("cid", cid), fmt::arg("dee", dee));
  }

  fs::path file(const std::string& bytes) {
    const auto path = files / fmt::format("in-{}.csv", ++written);
    write_bytes(path, bytes);
    return path;
  }

  ipc::Json preview(const fs::path& path) {
    return ok("subjects_import_csv_preview", {{"path", path.string()}});
  }

  ipc::Json export_csv(const fs::path& path, const ipc::Json& filter) {
    return ok("subjects_export_csv", {{"path", path.string()}, {"filter", filter}});
  }

  // Every column of every subject, one line each: what an apply may or may not touch.
  Strings snapshot() {
    return texts(
        "SELECT id || '|' || external_id || '|' || display_name || '|' || "
        "ifnull(grade_or_year, '<null>') || '|' || ifnull(team_or_group, '<null>') || '|' || "
        "ifnull(jersey_number, '<null>') || '|' || is_staff || '|' || updated_at "
        "FROM subjects ORDER BY id");
  }

  TempDir files;
  int written = 0;
  std::int64_t north = 0, team_a = 0, team_b = 0, ann = 0, bob = 0, cid = 0, dee = 0;
};

// The seven names must match exactly and in order after trimming the whitespace around each name
// and dropping one leading UTF-8 byte-order mark. A second mark stays in the first name, and case
// is not folded. Each rejected header is refused with the same message by both preview and apply.
TEST_F(SubjectsCsv, HeaderMustNameTheSevenColumnsInOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  };
  // One record that equals Ann's stored values, so an accepted header gives a summary of one
  // unchanged row and nothing else.
  const std::string row = with_ids("\n{ann},P1,Ann,,,,false\n");
  // A mismatch message quotes the names it read between "Got: [" and the tail. The empty file
  // reads as no names at all, giving "Got: []".
  const std::string got = std::string(kExpected) + ". Got: [";
  const std::string tail = "]. Re-export and edit only the values, not the header row.";
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kHeader) + row, ""},
      {"spaces around names",
       " record_id , person_id ,display_name,grade_or_year,team_or_group,jersey_number,\tis_staff" +
           row,
       ""},
      {"another case",
       "Record_ID,person_id,display_name,grade_or_year,team_or_group,jersey_number,is_staff" + row,
       got +
           "Record_ID, person_id, display_name, grade_or_year, team_or_group, jersey_number, "
           "is_staff" +
           tail},
      {"eighth column", std::string(kHeader) + ",notes" + row,
       got +
           "record_id, person_id, display_name, grade_or_year, team_or_group, jersey_number, "
           "is_staff, notes" +
           tail},
      {"second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kHeader) + row,
       got +
           "\xEF\xBB\xBFrecord_id, person_id, display_name, grade_or_year, team_or_group, "
           "jersey_number, is_staff" +
           tail},
      {"empty file", "", got + tail},
      {"header not UTF-8", "record_id\xFF" + row,
       "read header: invalid UTF-8 in field 1 of record 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = file(c.text);
    // An empty error marks an accepted header. Its only record matches the database, hence total
    // 1, unchanged 1.
    if (c.error.empty()) {
      EXPECT_EQ(preview(path)["summary"],
                (ipc::Json{{"total_rows", 1}, {"changes", 0}, {"unchanged", 1}, {"errors", 0}}));
    } else {
      // Only header mismatches get the "CSV header doesn't match." prefix. A UTF-8 read error is
      // reported as its own text.
      const std::string expected =
          c.error.starts_with("Expected") ? "CSV header doesn't match. " + c.error : c.error;
      EXPECT_EQ(error("subjects_import_csv_preview", {{"path", path.string()}}), expected);
      EXPECT_EQ(error("subjects_import_csv_apply", {{"path", path.string()}}), expected);
    }
  }
  // A path of only spaces and tabs counts as empty, just like "".
  EXPECT_EQ(error("subjects_import_csv_preview", {{"path", " \t "}}), "import path is empty");
  EXPECT_EQ(error("subjects_import_csv_apply", {{"path", ""}}), "import path is empty");
  // A missing file fails when opened, and the message carries the system's error text.
  EXPECT_EQ(error("subjects_import_csv_preview", {{"path", (files / "none.csv").string()}}),
            "open CSV: No such file or directory");
}

// One expected entry of a preview's errors array. record_id is left empty where the row's ID could
// not be read as a number, which the reply shows as null.
struct ExpectedError {
  int csv_row;
  std::optional<std::string> record_id;  // a placeholder such as "{ann}", or a number
  std::string kind, message;
};

// A bad row adds one error and leaves the other rows judged as usual. csv_row counts records, with
// the header as row 1, so blank lines add nothing and a quoted line break doesn't start a new row.
TEST_F(SubjectsCsv, RowsAreJudgedOneByOne) {
  struct Case {
    const char* what;
    std::string records;  // after the header
    // The csv_row of each row with a change, in the order valid_rows lists them. Unchanged rows
    // appear only in the summary count.
    std::vector<int> changed_rows;
    int unchanged;
    std::vector<ExpectedError> errors;
  };
  const std::string same = std::string(kSameCategory);
  // Trace of the last case: Ann and Bob both set P7 in team A, so row 3 is flagged and points back
  // to row 2. Cid's P1 collides with Ann's stored P1 even though this file moves Ann to P7,
  // because the database check uses stored values. Dee's P2 is in team B, so it clashes with
  // nobody. That leaves changes at rows 2 and 5.
  const std::vector<Case> cases = {
      {"CRLF, CR and LF with blank lines",
       "{ann},P1,Ann,,,,false\r\n\r\n{bob},P2,Bobby,,,,false\r{cid},P3,Cid,,,,false\n\n",
       {3},
       2,
       {}},
      {"quoted line break counts once",
       "{ann},P1,\"Ann\nSmith\",,,,false\n12abc,P2,Bob,,,,false\n",
       {2},
       0,
       {{3, {}, "invalid_record_id", "Record ID \"12abc\" is not a number."}}},
      {"invalid UTF-8 ends only its record",
       "{ann},P1,An\xFFn,,,,false\n{bob},P2,Bobby,,,,false\n",
       {3},
       0,
       {{2, {}, "parse_error", "Couldn't parse this row: invalid UTF-8 in field 3 of record 2"}}},
      {"3 and 9 fields", "{ann},P1,Ann\n{bob},P2,Bob,,,,false,x,y\n", {}, 2, {}},
      {"Record IDs: reading errors come before the first pass",
       "-5,P9,Nobody,,,,false\n 12abc ,P2,Bob,,,,false\n,P2,Bob,,,,false\n+{ann},P1,Ann,,,,no\n",
       {},
       1,
       {{3, {}, "invalid_record_id", "Record ID \"12abc\" is not a number."},
        {2, "-5", "record_not_found",
         "Record ID -5 is not in the database. Did you add this row by hand?"},
        {4,
         {},
         "missing_record_id",
         "Row has no Record ID — add new people in the app, not via CSV."}}},
      {"is_staff values",
       "{ann},P1,Ann,,,, TRUE \n{bob},P2,Bob,,,,1\n{cid},P3,Cid,,,,\n{dee},P1,Dee,,,,maybe\n"
       ",P5,Nobody,,,,Maybe \n",
       {2, 3},
       1,
       {{5, "{dee}", "invalid_bool", "is_staff value \"maybe\" should be true or false."},
        {6, {}, "invalid_bool", "is_staff value \"Maybe\" should be true or false."}}},
      {"a repeated Record ID",
       "{ann},P1,Ann,,,,false\n{ann},P1,Annie,,,,false\n",
       {},
       1,
       {{3, "{ann}", "duplicate_record_id", "Record ID {ann} appears in more than one row."}}},
      {"blank required fields, a no-break space included",
       "{ann}, ,Ann,,,,false\n{bob},P2,\xC2\xA0,,,,false\n",
       {},
       0,
       {{2, "{ann}", "missing_required", "person_id can't be blank."},
        {3, "{bob}", "missing_required", "display_name can't be blank."}}},
      {"duplicate Person IDs in the file and in the database",
       "{ann},P7,Ann,,,,false\n{bob},P7,Bob,,,,false\n{cid},P1,Cid,,,,false\n"
       "{dee},P2,Dee,,,,false\n",
       {2, 5},
       0,
       {{3, "{bob}", "duplicate_person_id_in_csv",
         "person_id \"P7\" is set on two CSV rows in the same category (also row 2, Record ID "
         "{ann}). " +
             same},
        {4, "{cid}", "duplicate_person_id_in_db",
         "person_id \"P1\" is already used by Record ID {ann} in the same category. " + same}}},
  };
  // Other cases show: "+{ann}" and " 12abc " are trimmed before reading, "no", "1" and " TRUE "
  // are accepted, a blank is_staff reads as false, and each bad row gets exactly one error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot();
    // Every case starts from the same SetUp data, because the preview writes nothing and the
    // snapshot check below holds that.
    const auto result = preview(file(std::string(kHeader) + "\n" + with_ids(c.records)));

    ipc::Json errors = ipc::Json::array();
    for (const auto& e : c.errors) {
      // A placeholder such as "{ann}" becomes that subject's number. A literal such as "-5" passes
      // through with_ids unchanged before stoll.
      errors.push_back({{"csv_row", e.csv_row},
                        {"record_id", e.record_id ? ipc::Json(std::stoll(with_ids(*e.record_id)))
                                                  : ipc::Json(nullptr)},
                        {"kind", e.kind},
                        {"message", with_ids(e.message)}});
    }
    // Errors are compared as a whole array, so their order counts. In the Record ID case the
    // unreadable ID on row 3 comes before the row-2 and row-4 errors.
    EXPECT_EQ(result["errors"], errors);
    std::vector<int> changed;
    for (const auto& v : result["valid_rows"]) changed.push_back(v["csv_row"].get<int>());
    EXPECT_EQ(changed, c.changed_rows);
    const auto& summary = result["summary"];
    EXPECT_EQ(summary["changes"], c.changed_rows.size());
    EXPECT_EQ(summary["unchanged"], c.unchanged);
    EXPECT_EQ(summary["errors"], c.errors.size());
    // Every data record is counted once, whatever became of it.
    EXPECT_EQ(summary["total_rows"], c.changed_rows.size() + c.unchanged + c.errors.size());
    EXPECT_EQ(snapshot(), before);  // the preview writes nothing
  }
}

TEST_F(SubjectsCsv, ValidRowsCarryTheirChangesInFieldOrder) {
  // Gives Ann stored values so the row can clear one field (grade) and keep another unchanged
  // (jersey 9).
  exec("UPDATE subjects SET grade_or_year = '5', jersey_number = '9' WHERE id = " +
       std::to_string(ann));
  // " Annie " is trimmed, the blank grade clears it, and "yes" reads as true.
  const auto result =
      preview(file(std::string(kHeader) + "\n" + with_ids("{ann},P1, Annie ,,Red,9,yes\n")));
  // "current" shows NULL columns as "" and is_staff as a JSON boolean.
  const ipc::Json fields_now = {{"person_id", "P1"},    {"display_name", "Ann"},
                                {"grade_or_year", "5"}, {"team_or_group", ""},
                                {"jersey_number", "9"}, {"is_staff", false}};
  const ipc::Json fields_new = {{"person_id", "P1"},    {"display_name", "Annie"},
                                {"grade_or_year", ""},  {"team_or_group", "Red"},
                                {"jersey_number", "9"}, {"is_staff", true}};
  // "changes" lists only the fields that differ, in column order, so jersey_number is absent.
  // Their from/to values are strings, including "false"/"true".
  const ipc::Json expected = {{"record_id", ann},
                              {"csv_row", 2},
                              {"changes",
                               {{{"field", "display_name"}, {"from", "Ann"}, {"to", "Annie"}},
                                {{"field", "grade_or_year"}, {"from", "5"}, {"to", ""}},
                                {{"field", "team_or_group"}, {"from", ""}, {"to", "Red"}},
                                {{"field", "is_staff"}, {"from", "false"}, {"to", "true"}}}},
                              {"current", fields_now},
                              {"proposed", fields_new}};
  EXPECT_EQ(result["valid_rows"], ipc::Json::array({expected}));
  EXPECT_EQ(keys_of(result), (Strings{"valid_rows", "errors", "summary"}));

  // The file written just above is in-{written}.csv, so the same file is applied without being
  // written again.
  EXPECT_EQ(ok("subjects_import_csv_apply",
               {{"path", (files / fmt::format("in-{}.csv", written)).string()}}),
            (ipc::Json{{"updated_count", 1}}));
  // The cleared grade is stored as NULL, not as an empty string, and is_staff as 1.
  EXPECT_EQ(texts("SELECT display_name || '|' || ifnull(grade_or_year, '<null>') || '|' || "
                  "team_or_group || '|' || jersey_number || '|' || is_staff FROM subjects WHERE "
                  "id = " +
                  std::to_string(ann)),
            Strings{"Annie|<null>|Red|9|1"});
}

// Values that a spreadsheet would run as formulas leave with an apostrophe and come back
// without it; quoting keeps commas, quotes and line breaks.
TEST_F(SubjectsCsv, ExportedFileComesBackUnchangedAndOnlyTheEditApplies) {
  // Each of these values begins with '=', '+', '@' or '-', so the export prefixes it with an
  // apostrophe.
  exec(
      "UPDATE subjects SET display_name = '=SUM(A1)', grade_or_year = '+44 20 7946', "
      "team_or_group = '@home', jersey_number = '-7' WHERE id = " +
      std::to_string(ann));
  // A comma, double quotes and a line feed together force the field to be quoted, with inner
  // quotes doubled.
  exec(
      "UPDATE subjects SET display_name = 'Bob, \"Jr\"' || char(10) || 'Second line', "
      "is_staff = 1 WHERE id = " +
      std::to_string(bob));
  // A leading tab is guarded with an apostrophe too.
  exec("UPDATE subjects SET display_name = char(9) || 'Tabbed' WHERE id = " + std::to_string(cid));
  const auto before = snapshot();

  const auto out = files / "roster.csv";
  EXPECT_EQ(export_csv(out, {{"organizationId", north}}),
            (ipc::Json{{"path", out.string()}, {"row_count", 4}}));
  const std::string text = read_bytes(out);
  // The expected rows follow the byte order of the display names: tab, '=', 'B', 'D'. NULLs export
  // as empty fields and is_staff as true/false.
  EXPECT_EQ(text,
            with_ids(std::string(kHeader) + "\n{cid},P3,'\tTabbed,,,,false\n"
                                            "{ann},P1,'=SUM(A1),'+44 20 7946,'@home,'-7,false\n"
                                            "{bob},P2,\"Bob, \"\"Jr\"\"\nSecond line\",,,,true\n"
                                            "{dee},P1,Dee,,,,false\n"));

  // Reading the file back strips the guarding apostrophes and unquotes Bob's field, so every row
  // compares equal.
  EXPECT_EQ(preview(out),
            (ipc::Json{{"valid_rows", ipc::Json::array()},
                       {"errors", ipc::Json::array()},
                       {"summary",
                        {{"total_rows", 4}, {"changes", 0}, {"unchanged", 4}, {"errors", 0}}}}));
  // Applying a file without changes updates nothing; the snapshot includes updated_at, so no row
  // is even touched.
  EXPECT_EQ(ok("subjects_import_csv_apply", {{"path", out.string()}}),
            (ipc::Json{{"updated_count", 0}}));
  EXPECT_EQ(snapshot(), before);

  std::string edited = text;
  // Replaces the 5 bytes ",Dee," with ",Deanna,". Only Dee's row contains that text.
  edited.replace(edited.find(",Dee,"), 5, ",Deanna,");
  write_bytes(out, edited);
  const auto changes = preview(out)["valid_rows"];
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["changes"],
            (ipc::Json{{{"field", "display_name"}, {"from", "Dee"}, {"to", "Deanna"}}}));
  EXPECT_EQ(ok("subjects_import_csv_apply", {{"path", out.string()}}),
            (ipc::Json{{"updated_count", 1}}));
  auto after = snapshot();
  ASSERT_EQ(after.size(), 4u);
  // Dee was created last, so she has the highest id and comes last in the snapshot. updated_at may
  // move, so only the prefix before it is checked.
  EXPECT_TRUE(after[3].starts_with(std::to_string(dee) + "|P1|Deanna|<null>|<null>|<null>|0|"))
      << after[3];
  // With Dee dropped, the remaining rows must be byte-identical, timestamps included.
  after.pop_back();
  EXPECT_EQ(after, Strings(before.begin(), before.end() - 1));
}

TEST_F(SubjectsCsv, ApplyRefusesAFileWithAnyPreviewError) {
  struct Case {
    const char* what;
    std::string records;
    int errors;
  };
  // The second case counts 2 errors: Ann repeated on row 3, and Cid taking P2, which Bob holds in
  // the database.
  const std::vector<Case> cases = {
      {"a bad is_staff", "{ann},P1,Annie,,,,false\n{bob},P2,Bob,,,,maybe\n", 1},
      {"a repeated Record ID and a taken Person ID",
       "{ann},P1,Annie,,,,false\n{ann},P1,Ann,,,,false\n{cid},P2,Cid,,,,false\n", 2},
      {"a row without Record ID", "{ann},P1,Annie,,,,false\n,P9,New,,,,false\n", 1},
  };
  const auto before = snapshot();
  // The snapshot is taken once for all cases, because a refused apply must write nothing, not even
  // the file's valid rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = file(std::string(kHeader) + "\n" + with_ids(c.records));
    EXPECT_EQ(error("subjects_import_csv_apply", {{"path", path.string()}}),
              fmt::format("CSV has {} validation error(s); fix and re-preview before applying.",
                          c.errors));
    EXPECT_EQ(snapshot(), before);
  }
}

// A subject that goes between planning and writing fails the whole apply.
TEST_F(SubjectsCsv, SubjectDeletedWhileApplyingWritesNothing) {
  const auto path = file(std::string(kHeader) + "\n" +
                         with_ids("{ann},P1,Annie,,,,false\n{bob},P2,Bobby,,,,false\n"));
  const auto before = snapshot();
  // Updating Ann deletes Bob, so the planned update for Bob's row then matches no row.
  exec("CREATE TRIGGER gone AFTER UPDATE ON subjects WHEN OLD.id = " + std::to_string(ann) +
       " BEGIN DELETE FROM subjects WHERE id = " + std::to_string(bob) + "; END");
  EXPECT_EQ(
      error("subjects_import_csv_apply", {{"path", path.string()}}),
      fmt::format("CSV update matched no rows for subject id {} (deleted while editing?)", bob));
  exec("DROP TRIGGER gone");
  // Ann's update is gone as well: the whole apply is undone when its second write fails.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SubjectsCsv, HeaderOnlyFileChangesNothing) {
  // A file with only the header (CRLF ended) has zero records. Preview and apply both accept it.
  const auto path = file(std::string(kHeader) + "\r\n");
  EXPECT_EQ(preview(path)["summary"],
            (ipc::Json{{"total_rows", 0}, {"changes", 0}, {"unchanged", 0}, {"errors", 0}}));
  EXPECT_EQ(ok("subjects_import_csv_apply", {{"path", path.string()}}),
            (ipc::Json{{"updated_count", 0}}));
}

TEST_F(SubjectsCsv, ExportChoosesSubcategoryThenCategoryThenOrganization) {
  const auto sub = subcategory(team_a, "Juniors");
  const auto empty_sub = subcategory(team_b, "Empty");
  // Moves Bob into subcategory Juniors of team A.
  exec("UPDATE subjects SET subcategory_id = " + std::to_string(sub) +
       " WHERE id = " + std::to_string(bob));
  const auto other_org = org("South");
  struct Case {
    const char* what;
    ipc::Json filter;
    Strings names;
  };
  // The most specific filter key decides, even when the others name another organization. Here
  // includeUncategorized is passed only in the whole-organization case.
  const std::vector<Case> cases = {
      {"subcategory wins",
       {{"organizationId", other_org}, {"categoryId", team_b}, {"subcategoryId", sub}},
       {"Bob"}},
      {"category over organization",
       {{"organizationId", other_org}, {"categoryId", team_b}, {"subcategoryId", nullptr}},
       {"Dee"}},
      {"organization",
       {{"organizationId", north}, {"includeUncategorized", true}},
       {"Ann", "Bob", "Cid", "Dee"}},
      {"empty organization", {{"organizationId", other_org}}, {}},
      {"empty subcategory", {{"organizationId", north}, {"subcategoryId", empty_sub}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = files / "export.csv";
    const auto r = export_csv(out, c.filter);
    EXPECT_EQ(r["row_count"], c.names.size());
    Strings names;
    const std::string text = read_bytes(out);
    // Even an empty export writes the header line.
    ASSERT_TRUE(text.starts_with(std::string(kHeader) + "\n"));
    std::size_t pos = text.find('\n') + 1;
    // For a header-only file, pos equals the size after the first newline, so no names are read.
    while (pos < text.size()) {
      const std::size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      // The name is the third field. Example: "12,P2,Bob,,,,false" has commas at 2 and 5, so the
      // name starts at 6 and ends before the comma at 9, giving "Bob". This works only for names
      // without commas or line breaks, which holds for these fixtures.
      const std::size_t name = line.find(',', line.find(',') + 1) + 1;
      names.push_back(line.substr(name, line.find(',', name) - name));
      pos = end + 1;
    }
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(
      error("subjects_export_csv", {{"path", "   "}, {"filter", {{"organizationId", north}}}}),
      "export path is empty");
  // A filter of the wrong type is refused while the arguments are decoded. The check below shows
  // that no file is created.
  EXPECT_EQ(error("subjects_export_csv",
                  {{"path", (files / "x.csv").string()},
                   {"filter", {{"organizationId", north}, {"includeUncategorized", "yes"}}}}),
            "invalid args `filter` for command `subjects_export_csv`: invalid type: string "
            "\"yes\", expected a boolean");
  EXPECT_FALSE(fs::exists(files / "x.csv"));
}

// The file is written whole under another name and renamed: a failed write leaves the
// earlier export as it was and no stray file beside it.
TEST_F(SubjectsCsv, FailedWriteLeavesTheEarlierFileIntact) {
  TempDir folder;
  const auto out = folder / "roster.csv";
  write_bytes(out, "earlier export\n");
  // Removes every write bit from the folder, so no new file can be created in it, while the
  // existing file keeps its content.
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // Root writes anywhere; the export runs under another user's rights for the moment.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Switches only the effective user ID, so the permission bits apply.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const auto r = call("subjects_export_csv",
                      {{"path", out.string()}, {"filter", {{"organizationId", north}}}});
  // Restores root before the folder's permissions are changed back.
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  // Write permission is restored so TempDir can remove the folder afterwards.
  fs::permissions(folder.path(), fs::perms::owner_all);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("write CSV: ")) << r.value;
  EXPECT_EQ(read_bytes(out), "earlier export\n");
  // Exactly one entry remains, the earlier roster.csv: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// A spreadsheet program opens the export, the user edits one name, and the program saves it
// as CSV again: exactly that edit comes back. The program keeps the guarding apostrophes as
// text, so formulas stay text both ways.
TEST_F(SubjectsCsv, FileSavedByASpreadsheetBringsBackOnlyTheEdit) {
  exec(
      "UPDATE subjects SET display_name = '=1+1', team_or_group = '@home', "
      "grade_or_year = '+44 20' WHERE id = " +
      std::to_string(ann));
  exec(
      "UPDATE subjects SET display_name = 'Bob, \"Jr\"' || char(10) || 'Second line', "
      "is_staff = 1 WHERE id = " +
      std::to_string(bob));
  const auto exported = files / "export.csv";
  export_csv(exported, {{"organizationId", north}});
  std::string text = read_bytes(exported);
  text.replace(text.find(",Dee,"), 5, ",Deanna,");
  // The copy sits in its own folder under the export's name, so the converter's output, named
  // after the input, lands as saved/roster.csv.
  const auto edited = files / "edited" / "roster.csv";
  fs::create_directories(edited.parent_path());
  write_bytes(edited, text);

  const auto saved = files / "saved";
  // Headless conversion uses a profile directory inside the test's temporary folder, and is
  // allowed up to 180 seconds.
  const auto r = platform::run_process(
      {"soffice", "--headless", "-env:UserInstallation=file://" + (files / "profile").string(),
       "--convert-to", "csv", "--outdir", saved.string(), edited.string()},
      {}, {}, std::chrono::seconds(180));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(saved / "roster.csv")) << r.out << r.err;

  const auto result = preview(saved / "roster.csv");
  EXPECT_EQ(result["errors"], ipc::Json::array());
  // Ann's guarded formulas, Bob's quoted multi-line name and Cid's row all survive the round trip
  // unchanged.
  EXPECT_EQ(result["summary"]["unchanged"], 3);
  ASSERT_EQ(result["valid_rows"].size(), 1u);
  // Only Dee's row, with the one edited field, comes back as a change.
  EXPECT_EQ(result["valid_rows"][0]["record_id"], dee);
  EXPECT_EQ(result["valid_rows"][0]["changes"],
            (ipc::Json{{{"field", "display_name"}, {"from", "Dee"}, {"to", "Deanna"}}}));
}

}  // namespace
}  // namespace tessary::testing
