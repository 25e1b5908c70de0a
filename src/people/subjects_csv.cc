/*
 * Reads, checks, exports and applies the subjects CSV. read_subjects_csv turns the file into typed
 * rows plus one error per refused record. preview_subjects_csv loads each named subject, refuses
 * rows that lack an id, repeat one, name an unknown subject or blank a required field, diffs the
 * rest, then checks changed Person IDs for clashes within the file and in the database.
 * apply_subjects_csv reruns the preview itself and writes only when it reports no errors, so every
 * apply checks the file against the data as it is then. Export runs subjects_for_export,
 * build_subjects_csv, then write_subjects_csv, and csv_safe_field and unguarded form a round trip.
 */
#include "people/subjects_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/atomic_file.h"
#include "core/csv.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "people/json_fields.h"
#include "people/subject_lists.h"

namespace tessary::people {
namespace {

std::string file_text(const std::string& path) {
  // The unique_ptr closes the file on every exit, including both throws below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw Error(fmt::format("open CSV: {}", std::strerror(errno)));
  std::string text;
  char buf[64 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread returns 0 both at end of file and on failure, so ferror is what tells a read error from
  // a complete read.
  if (std::ferror(f.get())) throw Error(fmt::format("open CSV: {}", std::strerror(errno)));
  return text;
}

std::string_view field_at(const csv::Record& r, std::size_t i) {
  // Missing trailing fields read as empty rather than out of range: a three-field record gives ""
  // for index 6, which parse_is_staff takes as false.
  return i < r.fields.size() ? utf8::trim(r.fields[i]) : std::string_view();
}

// Undoes csv_safe_field on a trimmed text field.
std::string unguarded(std::string_view text) {
  // Only one apostrophe goes, and only before a guarded character: "'=SUM(A1)" becomes "=SUM(A1)",
  // "''=x" becomes "'=x", and "'abc" stays as it is.
  if (text.size() >= 2 && text[0] == '\'' &&
      std::string_view("+-=@\t\r").find(text[1]) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  return std::string(text);
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_record_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign such as "-" or "+" has no digits and is refused.
  if (digits.empty()) return std::nullopt;
  // Accumulated negatively, so the minimum fits.
  std::int64_t value = 0;
  for (const char c : digits) {
    // Any other character, including an inner space or a decimal point, refuses the whole text.
    if (c < '0' || c > '9') return std::nullopt;
    // Worked example for "123": 0*10-1 = -1, -10-2 = -12, -120-3 = -123, then negated to 123. A
    // positive magnitude one past the maximum gets this far and is refused at the minimum check
    // below, since its negation would overflow.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::optional<bool> parse_is_staff(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // ASCII-only folding, so "TRUE" and "Yes" match while non-ASCII letters are compared
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "yes" || lower == "y" || lower == "1") return true;
  // An empty cell counts as false rather than an error; anything outside both lists, such as "2"
  // or "t", returns nullopt and becomes invalid_bool.
  if (lower == "false" || lower == "no" || lower == "n" || lower == "0" || lower.empty()) {
    return false;
  }
  return std::nullopt;
}

std::string bool_text(bool v) {
  // The same text build_subjects_csv writes, so an is_staff change shows in the diff as "true" to
  // "false".
  return v ? "true" : "false";
}

CsvSubjectFields proposed_fields(const SubjectsCsvRow& row) {
  // Field for field in CsvSubjectFields order; csv_row and record_id are not carried over.
  return {row.person_id,     row.display_name,  row.grade_or_year,
          row.team_or_group, row.jersey_number, row.is_staff};
}

std::optional<std::string> null_if_empty(const std::string& v) {
  // Empty optional text is stored as NULL, the reverse of subject_csv_fields, so a blank cell over
  // a NULL column produces no change.
  if (v.empty()) return std::nullopt;
  return v;
}

CsvRowError row_error(const SubjectsCsvRow& row, std::string kind, std::string message) {
  // Carries the row's record id, which is empty for rows read without one.
  return {row.csv_row, row.record_id, std::move(kind), std::move(message)};
}

constexpr std::string_view kSameCategory =
    "Two people can't share a Person ID inside one category.";

ipc::Json to_json(const CsvSubjectFields& f) {
  return {{"person_id", f.person_id},         {"display_name", f.display_name},
          {"grade_or_year", f.grade_or_year}, {"team_or_group", f.team_or_group},
          {"jersey_number", f.jersey_number}, {"is_staff", f.is_staff}};
}

}  // namespace

SubjectsCsvRead read_subjects_csv(const std::string& path) {
  // The path is trimmed only for this check; file_text opens it untrimmed.
  if (utf8::trim(path).empty()) throw Error("import path is empty");
  const std::string text = file_text(path);
  csv::Reader reader(text);
  csv::Record record;

  std::vector<std::string> header;
  // An empty file leaves header empty, and seven expected names never equal zero, so it fails the
  // comparison below.
  if (reader.next(record)) {
    if (record.error) throw Error(fmt::format("read header: {}", *record.error));
    for (const auto& f : record.fields) header.emplace_back(utf8::trim(f));
  }
  // Names are compared trimmed, in order and by count: an extra, missing or reordered column
  // fails.
  if (!std::equal(header.begin(), header.end(), kSubjectsCsvHeader.begin(),
                  kSubjectsCsvHeader.end())) {
    throw Error(fmt::format(
        "CSV header doesn't match. Expected: [{}]. Got: [{}]. Re-export and edit only the "
        "values, not the header row.",
        fmt::join(kSubjectsCsvHeader, ", "), fmt::join(header, ", ")));
  }

  SubjectsCsvRead out;
  while (reader.next(record)) {
    const auto csv_row = static_cast<std::int64_t>(record.number);
    // A record the reader could not parse gets no record id and no further checks.
    if (record.error) {
      out.errors.push_back({csv_row, std::nullopt, "parse_error",
                            fmt::format("Couldn't parse this row: {}", *record.error)});
      continue;
    }
    SubjectsCsvRow row;
    row.csv_row = csv_row;
    const std::string_view id_text = field_at(record, 0);
    // A blank id is let through here and reported as missing_record_id by the preview; only
    // non-numeric text fails now.
    if (!id_text.empty()) {
      row.record_id = parse_record_id(id_text);
      if (!row.record_id) {
        out.errors.push_back({csv_row, std::nullopt, "invalid_record_id",
                              fmt::format("Record ID \"{}\" is not a number.", id_text)});
        continue;
      }
    }
    // Checked after the id and before the text fields, so each record yields at most one reading
    // error.
    const std::string_view staff_text = field_at(record, 6);
    const auto staff = parse_is_staff(staff_text);
    if (!staff) {
      out.errors.push_back(
          row_error(row, "invalid_bool",
                    fmt::format("is_staff value \"{}\" should be true or false.", staff_text)));
      continue;
    }
    row.is_staff = *staff;
    // The text fields get no checks here; blanks of required fields are refused in the preview.
    row.person_id = unguarded(field_at(record, 1));
    row.display_name = unguarded(field_at(record, 2));
    row.grade_or_year = unguarded(field_at(record, 3));
    row.team_or_group = unguarded(field_at(record, 4));
    row.jersey_number = unguarded(field_at(record, 5));
    out.rows.push_back(std::move(row));
  }
  return out;
}

CsvSubjectFields subject_csv_fields(const Subject& s) {
  // NULL optional columns become "" so they compare equal to empty cells.
  return {s.external_id,
          s.display_name,
          s.grade_or_year.value_or(""),
          s.team_or_group.value_or(""),
          s.jersey_number.value_or(""),
          s.is_staff};
}

std::vector<CsvFieldChange> diff_csv_fields(const CsvSubjectFields& current,
                                            const CsvSubjectFields& proposed) {
  std::vector<CsvFieldChange> out;
  auto text = [&](const char* field, const std::string& from, const std::string& to) {
    // Exact byte comparison: a change of letter case or inner spacing counts as a change.
    if (from != to) out.push_back({field, from, to});
  };
  text("person_id", current.person_id, proposed.person_id);
  text("display_name", current.display_name, proposed.display_name);
  text("grade_or_year", current.grade_or_year, proposed.grade_or_year);
  text("team_or_group", current.team_or_group, proposed.team_or_group);
  text("jersey_number", current.jersey_number, proposed.jersey_number);
  text("is_staff", bool_text(current.is_staff), bool_text(proposed.is_staff));
  return out;
}

std::string csv_safe_field(std::string_view text) {
  // "=1+1" becomes "'=1+1" and "-3" becomes "'-3"; text starting with anything else, an apostrophe
  // included, is written unchanged.
  if (!text.empty() && std::string_view("+-=@\t\r").find(text[0]) != std::string_view::npos) {
    return fmt::format("'{}", text);
  }
  return std::string(text);
}

std::string build_subjects_csv(const std::vector<Subject>& subjects) {
  std::string out;
  csv::write_record(out, {kSubjectsCsvHeader.begin(), kSubjectsCsvHeader.end()});
  for (const auto& s : subjects) {
    const CsvSubjectFields f = subject_csv_fields(s);
    // A plain decimal that parse_record_id reads back.
    const std::string id = std::to_string(s.id);
    const std::array<std::string, 5> texts = {
        csv_safe_field(f.person_id), csv_safe_field(f.display_name),
        csv_safe_field(f.grade_or_year), csv_safe_field(f.team_or_group),
        csv_safe_field(f.jersey_number)};
    // The check runs on the guarded text; one invalid subject aborts the whole export and no
    // partial text is returned.
    for (const auto& t : texts) {
      if (!utf8::is_valid(t)) {
        throw Error(fmt::format("utf-8: subject {} has text that is not valid UTF-8", s.id));
      }
    }
    csv::write_record(
        out, {id, texts[0], texts[1], texts[2], texts[3], texts[4], s.is_staff ? "true" : "false"});
  }
  return out;
}

std::vector<Subject> subjects_for_export(SQLite::Database& conn, const CsvExportFilter& filter) {
  // The subcategory wins over the category, which wins over the organization;
  // include_uncategorized is not read.
  if (filter.subcategory_id) return list_subjects_by_subcategory(conn, *filter.subcategory_id);
  if (filter.category_id) return list_subjects_by_category(conn, *filter.category_id);
  return list_subjects_by_org(conn, filter.organization_id);
}

void write_subjects_csv(const std::string& path, std::string_view text) {
  try {
    catalog::write_file_atomically(path, text);
  } catch (const Error& e) {
    throw Error(fmt::format("write CSV: {}", e.message()));
  }
}

SubjectsCsvPreview preview_subjects_csv(db::DbPool& pool, const std::string& path) {
  SubjectsCsvRead read = read_subjects_csv(path);

  std::unordered_map<std::int64_t, Subject> stored;
  {
    auto w = pool.writer();
    for (const auto& row : read.rows) {
      // Each distinct id is fetched once; subjects not found are simply absent and reported below
      // as record_not_found.
      if (!row.record_id || stored.contains(*row.record_id)) continue;
      if (auto s = get_subject(*w, *row.record_id)) stored.emplace(*row.record_id, std::move(*s));
    }
  }

  SubjectsCsvPreview out;
  std::vector<CsvRowError> first_pass, second_pass;
  std::unordered_set<std::int64_t> seen;
  // At most one error per row, checked in this order: id present, first use of the id, subject
  // exists, person_id set, display_name set.
  for (const auto& row : read.rows) {
    if (!row.record_id) {
      first_pass.push_back(
          row_error(row, "missing_record_id",
                    "Row has no Record ID — add new people in the app, not via CSV."));
      continue;
    }
    const std::int64_t id = *row.record_id;
    // The first row with an id proceeds; a later repeat is refused, e.g. rows 3 and 7 both naming
    // 12 leave row 7 with duplicate_record_id.
    if (!seen.insert(id).second) {
      first_pass.push_back(
          row_error(row, "duplicate_record_id",
                    fmt::format("Record ID {} appears in more than one row.", id)));
      continue;
    }
    const auto it = stored.find(id);
    if (it == stored.end()) {
      first_pass.push_back(row_error(
          row, "record_not_found",
          fmt::format("Record ID {} is not in the database. Did you add this row by hand?", id)));
      continue;
    }
    if (row.person_id.empty()) {
      first_pass.push_back(row_error(row, "missing_required", "person_id can't be blank."));
      continue;
    }
    if (row.display_name.empty()) {
      first_pass.push_back(row_error(row, "missing_required", "display_name can't be blank."));
      continue;
    }
    CsvValidRow valid{id, row.csv_row, {}, subject_csv_fields(it->second), proposed_fields(row)};
    valid.changes = diff_csv_fields(valid.current, valid.proposed);
    // Rows with no changes are counted but not returned, so they are neither applied nor checked
    // for Person ID clashes below.
    if (valid.changes.empty()) {
      ++out.summary.unchanged;
    } else {
      out.valid_rows.push_back(std::move(valid));
    }
  }

  // A new Person ID must be free within the subject's own organization, category and
  // subcategory: among the other rows of the file and in the database.
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;
  // NULL category or subcategory is keyed as 0, the same value COALESCE gives in the query, so
  // file and database checks agree.
  std::map<Key, std::pair<std::int64_t, std::int64_t>> claimed;  // → (csv_row, record id)
  std::unordered_set<std::int64_t> refused;
  for (const auto& valid : out.valid_rows) {
    const Subject& s = stored.at(valid.record_id);
    const std::string& person_id = valid.proposed.person_id;
    // A row keeping its Person ID is not entered in claimed; the database query still finds it
    // when another changed row moves onto that ID in the same category.
    if (person_id == s.external_id) continue;
    Key key{s.organization_id, s.category_id.value_or(0), s.subcategory_id.value_or(0), person_id};
    // The second claimant of a key is refused and the first remains, still checked against the
    // database.
    if (auto earlier = claimed.find(key); earlier != claimed.end()) {
      second_pass.push_back(
          {valid.csv_row, valid.record_id, "duplicate_person_id_in_csv",
           fmt::format("person_id \"{}\" is set on two CSV rows in the same category (also row "
                       "{}, Record ID {}). {}",
                       person_id, earlier->second.first, earlier->second.second, kSameCategory)});
      refused.insert(valid.record_id);
      continue;
    }
    claimed.emplace(key, std::make_pair(valid.csv_row, valid.record_id));
    // The writer is taken for each changed row and released at the end of each iteration.
    auto w = pool.writer();
    // id != ?5 keeps the subject from clashing with its own stored row.
    SQLite::Statement q(*w,
                        "SELECT id FROM subjects WHERE organization_id = ?1 AND "
                        "COALESCE(category_id, 0) = ?2 AND COALESCE(subcategory_id, 0) = ?3 AND "
                        "external_id = ?4 AND id != ?5 LIMIT 1");
    q.bind(1, std::get<0>(key));
    q.bind(2, std::get<1>(key));
    q.bind(3, std::get<2>(key));
    q.bind(4, person_id);
    q.bind(5, valid.record_id);
    if (q.executeStep()) {
      second_pass.push_back(
          {valid.csv_row, valid.record_id, "duplicate_person_id_in_db",
           fmt::format("person_id \"{}\" is already used by Record ID {} in the same category. {}",
                       person_id, q.getColumn(0).getInt64(), kSameCategory)});
      refused.insert(valid.record_id);
    }
  }
  // Refused rows are erased after the loop so the iteration above is not disturbed.
  std::erase_if(out.valid_rows,
                [&](const CsvValidRow& v) { return refused.contains(v.record_id); });

  // Every data record read, including those refused while reading.
  const auto read_records = read.rows.size() + read.errors.size();
  // Errors come as reading errors, then first-pass, then second-pass, each group in file order.
  out.errors = std::move(read.errors);
  out.errors.insert(out.errors.end(), first_pass.begin(), first_pass.end());
  out.errors.insert(out.errors.end(), second_pass.begin(), second_pass.end());
  out.summary.total_rows = static_cast<std::int64_t>(read_records);
  out.summary.changes = static_cast<std::int64_t>(out.valid_rows.size());
  out.summary.errors = static_cast<std::int64_t>(out.errors.size());
  return out;
}

std::int64_t apply_subjects_csv(db::DbPool& pool, const std::string& path) {
  const SubjectsCsvPreview plan = preview_subjects_csv(pool, path);
  // An error on any row refuses the whole file, even when other rows are valid.
  if (!plan.errors.empty()) {
    throw Error(fmt::format("CSV has {} validation error(s); fix and re-preview before applying.",
                            plan.errors.size()));
  }
  // The writer is held for the whole transaction.
  auto w = pool.writer();
  db::DeferredTransaction tx(*w);
  SQLite::Statement q(
      *w,
      "UPDATE subjects SET external_id = ?1, display_name = ?2, grade_or_year = ?3, "
      "team_or_group = ?4, jersey_number = ?5, is_staff = ?6, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?7");
  for (const auto& row : plan.valid_rows) {
    const CsvSubjectFields& f = row.proposed;
    // The prepared statement is reused for each row, so it is reset before being rebound.
    q.reset();
    q.bind(1, f.person_id);
    q.bind(2, f.display_name);
    db::bind_opt(q, 3, null_if_empty(f.grade_or_year));
    db::bind_opt(q, 4, null_if_empty(f.team_or_group));
    db::bind_opt(q, 5, null_if_empty(f.jersey_number));
    q.bind(6, f.is_staff ? 1 : 0);
    q.bind(7, row.record_id);
    // exec reports changed rows; zero means the subject vanished after the preview, and the throw
    // leaves commit unreached.
    if (q.exec() == 0) {
      throw Error(fmt::format(
          "CSV update matched no rows for subject id {} (deleted while editing?)", row.record_id));
    }
  }
  tx.commit();
  // Each valid row updated exactly one subject by the check above, so this is the count written.
  return static_cast<std::int64_t>(plan.valid_rows.size());
}

ipc::Json to_json(const SubjectsCsvPreview& p) {
  ipc::Json valid = ipc::Json::array();
  for (const auto& v : p.valid_rows) {
    ipc::Json changes = ipc::Json::array();
    for (const auto& c : v.changes) {
      changes.push_back({{"field", c.field}, {"from", c.from}, {"to", c.to}});
    }
    valid.push_back({{"record_id", v.record_id},
                     {"csv_row", v.csv_row},
                     {"changes", changes},
                     {"current", to_json(v.current)},
                     {"proposed", to_json(v.proposed)}});
  }
  ipc::Json errors = ipc::Json::array();
  for (const auto& e : p.errors) {
    errors.push_back({{"csv_row", e.csv_row},
                      {"record_id", or_null(e.record_id)},
                      {"kind", e.kind},
                      {"message", e.message}});
  }
  return {{"valid_rows", valid},
          {"errors", errors},
          {"summary",
           {{"total_rows", p.summary.total_rows},
            {"changes", p.summary.changes},
            {"unchanged", p.summary.unchanged},
            {"errors", p.summary.errors}}}};
}

}  // namespace tessary::people

namespace tessary::ipc {

people::CsvExportFilter Decoder<people::CsvExportFilter>::decode(const Json& v) {
  people::CsvExportFilter f;
  RecordReader r(v, "CsvExportFilter", 4);
  r.field("organizationId", f.organization_id);
  r.field("categoryId", f.category_id);
  r.field("subcategoryId", f.subcategory_id);
  // includeUncategorized defaults to false when absent; the other three go through field.
  r.field_or("includeUncategorized", f.include_uncategorized, false);
  r.finish();
  return f;
}

}  // namespace tessary::ipc
