// The subjects CSV exchange: subjects are exported to a CSV file, corrected in a
// spreadsheet and brought back. The file names each subject by its database id (the
// Record ID), so the exchange only edits existing subjects: it never creates, deletes or
// moves one.
//
// File: a header of the seven names in `kSubjectsCsvHeader`, then one record per subject;
// `is_staff` is "true" or "false", absent values are empty fields. On reading, fields are
// trimmed of Unicode white space and a text field that starts with an apostrophe before
// + - = @, a tab or a carriage return loses that apostrophe, the one `csv_safe_field` put
// there on export to keep spreadsheets from running it as a formula.
//
// `csv_row` is a record's position counting the header as 1; blank lines do not count and
// a record over several lines counts once.
//
// The preview and the apply hold the writer connection of DbPool only for their database
// steps (they take it themselves); nothing is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/decode.h"
#include "people/subjects.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::people {

inline constexpr std::array<std::string_view, 7> kSubjectsCsvHeader = {
    "record_id",     "person_id",     "display_name", "grade_or_year",
    "team_or_group", "jersey_number", "is_staff"};

// Which subjects an export writes: the subcategory's when given, else the category's,
// else the organization's. `include_uncategorized` is accepted and changes nothing.
struct CsvExportFilter {
  std::int64_t organization_id = 0;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> subcategory_id;
  bool include_uncategorized = false;
};

// One data record as read.
struct SubjectsCsvRow {
  std::optional<std::int64_t> record_id;
  std::string person_id, display_name, grade_or_year, team_or_group, jersey_number;
  bool is_staff = false;
  std::int64_t csv_row = 0;
};

// The six fields the file can change; absent optional values are empty text.
struct CsvSubjectFields {
  std::string person_id, display_name, grade_or_year, team_or_group, jersey_number;
  bool is_staff = false;
};

struct CsvFieldChange {
  std::string field, from, to;
};

struct CsvValidRow {
  std::int64_t record_id = 0;
  std::int64_t csv_row = 0;
  std::vector<CsvFieldChange> changes;
  CsvSubjectFields current, proposed;
};

struct CsvRowError {
  std::int64_t csv_row = 0;
  std::optional<std::int64_t> record_id;
  std::string kind, message;
};

struct CsvPreviewSummary {
  std::int64_t total_rows = 0, changes = 0, unchanged = 0, errors = 0;
};

struct SubjectsCsvPreview {
  std::vector<CsvValidRow> valid_rows;
  std::vector<CsvRowError> errors;
  CsvPreviewSummary summary;
};

struct SubjectsCsvRead {
  std::vector<SubjectsCsvRow> rows;  // file order
  std::vector<CsvRowError> errors;   // reading errors, file order; one per refused record
};

// Reads and checks the file record by record. Throws tessary::Error for the failures that
// end the reading: "import path is empty", "open CSV: {}", "read header: {}" and the
// header mismatch.
SubjectsCsvRead read_subjects_csv(const std::string& path);

CsvSubjectFields subject_csv_fields(const Subject& s);

// One change per differing field (byte for byte), in the field order of the file.
std::vector<CsvFieldChange> diff_csv_fields(const CsvSubjectFields& current,
                                            const CsvSubjectFields& proposed);

// "'" + text when the text starts with + - = @, a tab or a carriage return; else the text.
std::string csv_safe_field(std::string_view text);

// The whole file for these subjects. Throws tessary::Error "utf-8: {}" when a subject's
// text is not UTF-8.
std::string build_subjects_csv(const std::vector<Subject>& subjects);

// The subjects an export writes, by display name (ASCII case folded).
std::vector<Subject> subjects_for_export(SQLite::Database& conn, const CsvExportFilter& filter);

// Writes the text under a temporary name in the target's folder and renames it into place,
// so a failure leaves an earlier file whole. Throws tessary::Error "write CSV: {}".
void write_subjects_csv(const std::string& path, std::string_view text);

// What applying the file would change and what is wrong with it; writes nothing.
SubjectsCsvPreview preview_subjects_csv(db::DbPool& pool, const std::string& path);

// Checks the file as the preview does and refuses it when anything is wrong ("CSV has {}
// validation error(s); fix and re-preview before applying."); otherwise writes every
// changed row in one transaction, all or nothing. Returns the number of rows written.
std::int64_t apply_subjects_csv(db::DbPool& pool, const std::string& path);

ipc::Json to_json(const SubjectsCsvPreview& preview);

}  // namespace tessary::people

namespace tessary::ipc {
template <>
struct Decoder<people::CsvExportFilter> {
  static people::CsvExportFilter decode(const Json& v);
};
}  // namespace tessary::ipc
