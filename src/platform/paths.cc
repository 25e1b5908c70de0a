/*
 * Resolves per-user home, data and cache folders by the XDG base-directory rules. home_dir prefers
 * $HOME and falls back to the user database. xdg_dir uses the XDG variable only when it holds an
 * absolute path, else builds the default below home_dir. Both folder lookups therefore give
 * nullopt only when no home is known.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessary::platform {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view fallback,
                                             std::string_view identifier) {
  // Empty or relative values are ignored. With identifier app, XDG_DATA_HOME=/d gives /d/app,
  // while XDG_DATA_HOME=rel falls back to <home>/.local/share/app.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v) / identifier;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback / identifier;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
  // getpwuid_r stores the entry's strings in this buffer. A nonzero result, a null found or an
  // empty pw_dir all give nullopt.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace tessary::platform
