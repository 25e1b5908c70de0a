// The column and shortcode settings that shape a roster's TSV output. A template holds them
// as defaults and every roster keeps its own copy; both tables store them in the same eight
// columns, in the same order, and both records carry them as one run of keys.
//
// The JSON texts are stored as the caller sends them and returned unchanged: nothing here
// parses them.
#pragma once

#include <cstdint>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary::rosters {

// The members start at the `rosters` table's column defaults, which are also what a new
// roster takes for a field its input leaves out.
struct OutputSettings {
  std::int64_t column_count = 2;
  std::string columns_config_json = "{}";
  std::string shortcode_structure = "prefix";
  std::string shortcode_codes_json = R"(["h","a","",""])";
  std::string coach_code = "hc";
  std::string staff_code = "ac";
  bool mlb_coach_position_based = true;
  bool mlb_coach_number_based = false;
};

inline constexpr int kOutputSettingsColumns = 8;

// What an absent field means: an error naming it, or the value already in `out`. An
// explicit null is refused either way.
enum class Absent { kRefused, kDefault };

// Reads the eight fields in declaration order.
void read_fields(ipc::RecordReader& r, OutputSettings& out, Absent absent);

// Binds the eight values to parameters `first` .. `first + 7` (flags as 1 or 0).
void bind(SQLite::Statement& q, int first, const OutputSettings& s);

// Reads the eight values from result columns `first` .. `first + 7` (a flag is true when
// its integer is not 0).
OutputSettings read_columns(const SQLite::Statement& q, int first);

// Appends the eight keys to a record object, in storage order.
void append_json(ipc::Json& out, const OutputSettings& s);

}  // namespace tessary::rosters
