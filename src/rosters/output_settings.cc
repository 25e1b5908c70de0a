/*
 * Moves OutputSettings between an IPC record, SQLite parameters, SQLite result columns and a JSON
 * record. Every function walks the eight fields in the same order, so a caller's SQL column or
 * parameter list must follow that order. The `first` offsets let the eight values sit inside a
 * larger statement.
 */
#include "rosters/output_settings.h"

#include "db/columns.h"

namespace tessary::rosters {
namespace {

// In default mode a copy of the current value is the fallback, so an absent key leaves `out`
// unchanged; the copy is taken because `out` is also the destination.
template <class T>
void read_one(ipc::RecordReader& r, std::string_view name, T& out, Absent absent) {
  if (absent == Absent::kDefault) {
    r.field_or(name, out, T(out));
  } else {
    r.field(name, out);
  }
}

}  // namespace

void read_fields(ipc::RecordReader& r, OutputSettings& out, Absent absent) {
  read_one(r, "column_count", out.column_count, absent);
  read_one(r, "columns_config_json", out.columns_config_json, absent);
  read_one(r, "shortcode_structure", out.shortcode_structure, absent);
  read_one(r, "shortcode_codes_json", out.shortcode_codes_json, absent);
  read_one(r, "coach_code", out.coach_code, absent);
  read_one(r, "staff_code", out.staff_code, absent);
  read_one(r, "mlb_coach_position_based", out.mlb_coach_position_based, absent);
  read_one(r, "mlb_coach_number_based", out.mlb_coach_number_based, absent);
}

// With first = 2, column_count goes to parameter 2 and mlb_coach_number_based to parameter 9.
void bind(SQLite::Statement& q, int first, const OutputSettings& s) {
  q.bind(first, s.column_count);
  q.bind(first + 1, s.columns_config_json);
  q.bind(first + 2, s.shortcode_structure);
  q.bind(first + 3, s.shortcode_codes_json);
  q.bind(first + 4, s.coach_code);
  q.bind(first + 5, s.staff_code);
  q.bind(first + 6, s.mlb_coach_position_based ? 1 : 0);
  q.bind(first + 7, s.mlb_coach_number_based ? 1 : 0);
}

// Reads the same order as bind; a stored flag of 2 reads back as true.
OutputSettings read_columns(const SQLite::Statement& q, int first) {
  OutputSettings s;
  s.column_count = db::column_i64(q, first);
  s.columns_config_json = db::column_text(q, first + 1);
  s.shortcode_structure = db::column_text(q, first + 2);
  s.shortcode_codes_json = db::column_text(q, first + 3);
  s.coach_code = db::column_text(q, first + 4);
  s.staff_code = db::column_text(q, first + 5);
  s.mlb_coach_position_based = db::column_i64(q, first + 6) != 0;
  s.mlb_coach_number_based = db::column_i64(q, first + 7) != 0;
  return s;
}

// Assigning by key overwrites any same-named key already in `out`.
void append_json(ipc::Json& out, const OutputSettings& s) {
  out["column_count"] = s.column_count;
  out["columns_config_json"] = s.columns_config_json;
  out["shortcode_structure"] = s.shortcode_structure;
  out["shortcode_codes_json"] = s.shortcode_codes_json;
  out["coach_code"] = s.coach_code;
  out["staff_code"] = s.staff_code;
  out["mlb_coach_position_based"] = s.mlb_coach_position_based;
  out["mlb_coach_number_based"] = s.mlb_coach_number_based;
}

}  // namespace tessary::rosters
