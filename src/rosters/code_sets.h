// Code sets: named tables of caption codes (column A) with up to five values each (columns
// B to F), which rosters and templates subscribe to as a whole.
//
// A set's name and each row's code lose their Unicode white space at both ends when
// decoded; a row whose code is then empty is left out of a replace without a report.
// Everything else is stored as sent, empty strings included. Names are unique with ASCII
// case folded, codes within a set byte for byte; the table's CHECK constraints are the only
// check of `column_count` and `source`, and `column_count` limits nothing that is stored.
//
// Each function runs one statement, or for the row replace one transaction
// (rosters/replace_all.h), on the connection it is given while the caller holds the writer
// lock. A failed statement throws SQLite's own text; an id that names nothing is no error.
// Deleting a set takes its rows and every subscription to it with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary::rosters {

// What an update writes into a set; a set keeps the source it was created with.
struct CodeSetFields {
  std::string name;  // trimmed when decoded
  std::int64_t column_count = 0;
  std::optional<std::string> description;
  std::optional<std::string> source_file;
  std::int64_t sort_index = 0;
};

struct CodeSet {
  std::int64_t id = 0;
  CodeSetFields fields;
  std::string source;
  std::string created_at;
  std::string updated_at;
  std::int64_t row_count = 0;  // rows of the set when it was read
};

struct NewCodeSet {
  CodeSetFields fields;
  std::string source = "local";
};

struct UpdateCodeSet {
  std::int64_t id = 0;
  CodeSetFields fields;
};

struct NewCodeSetRow {
  std::string code;  // trimmed when decoded; empty rows are skipped by the replace
  std::optional<std::string> col_b;
  std::optional<std::string> col_c;
  std::optional<std::string> col_d;
  std::optional<std::string> col_e;
  std::optional<std::string> col_f;
  std::int64_t sort_index = 0;
};

struct CodeSetRow {
  std::int64_t id = 0;
  std::int64_t set_id = 0;
  NewCodeSetRow row;
};

// Every set by `sort_index`, then name with ASCII case folded.
std::vector<CodeSet> list_code_sets(SQLite::Database& conn);
std::optional<CodeSet> get_code_set(SQLite::Database& conn, std::int64_t id);
// Inserts the set and returns its id.
std::int64_t create_code_set(SQLite::Database& conn, const NewCodeSet& in);
// Writes the five fields (a missing description or source file as NULL) and `updated_at`;
// the rows are left as they are.
void update_code_set(SQLite::Database& conn, const UpdateCodeSet& in);
void delete_code_set(SQLite::Database& conn, std::int64_t id);

// The set's rows by `sort_index`, then code with ASCII case folded.
std::vector<CodeSetRow> list_code_set_rows(SQLite::Database& conn, std::int64_t set_id);
// Every row of the set becomes one of the non-blank `rows`, in list order, under new ids.
// The set record itself, `updated_at` included, is not touched.
void replace_code_set_rows(SQLite::Database& conn, std::int64_t set_id,
                           const std::vector<NewCodeSetRow>& rows);

// The 10-key and 9-key records, absent values as null.
ipc::Json to_json(const CodeSet& s);
ipc::Json to_json(const CodeSetRow& r);

}  // namespace tessary::rosters

namespace tessary::ipc {
template <>
struct Decoder<rosters::NewCodeSet> {
  static rosters::NewCodeSet decode(const Json& v);
};
template <>
struct Decoder<rosters::UpdateCodeSet> {
  static rosters::UpdateCodeSet decode(const Json& v);
};
template <>
struct Decoder<rosters::NewCodeSetRow> {
  static rosters::NewCodeSetRow decode(const Json& v);
};
}  // namespace tessary::ipc
