// The text a single-row read gives when the row does not exist, as the UI has always shown
// it.
#pragma once

#include <string_view>

namespace tessary::db {

inline constexpr std::string_view kNoRows = "Query returned no rows";

}  // namespace tessary::db
