// Column reads shared by the job and job photo rows.
#pragma once

#include <optional>

#include <SQLiteCpp/Statement.h>

namespace tessary::jobs {

// A 0/1 switch stored as an integer: true when it is not 0. Any other stored type is
// refused with the database layer's conversion error.
bool column_flag(const SQLite::Statement& q, int index);

// A REAL column that may not be NULL; an integer is read as its value.
double column_real(const SQLite::Statement& q, int index);

// A REAL column that may be NULL; an integer is read as its value.
std::optional<double> column_opt_real(const SQLite::Statement& q, int index);

}  // namespace tessary::jobs
