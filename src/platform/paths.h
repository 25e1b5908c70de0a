// Where the application keeps its files on this platform.
//   data folder: $XDG_DATA_HOME/<identifier>, default <home>/.local/share/<identifier>
//   cache root:  $XDG_CACHE_HOME/<identifier>, default <home>/.cache/<identifier>
// <home> is $HOME when set and not empty, else the user database's entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessary::platform {

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier);

}  // namespace tessary::platform
