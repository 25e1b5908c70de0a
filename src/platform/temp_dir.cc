/*
 * Creates one mkdtemp folder per process on first request, caches its path behind a mutex, and
 * removes it with its contents from an atexit handler.
 */
#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"

namespace tessary::platform {
namespace {

std::mutex& dir_mutex() {
  static std::mutex mu;
  return mu;
}

// Stays empty until mkdtemp succeeds, so a failed call leaves nothing cached and the next call
// tries again.
std::optional<std::filesystem::path>& dir_slot() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

std::filesystem::path temp_root() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') return t;
  return "/tmp";
}

// Takes the same mutex as creation; removal errors are ignored and the slot is cleared.
void remove_private_dir() {
  std::lock_guard lock(dir_mutex());
  if (!dir_slot()) return;
  std::error_code ec;
  std::filesystem::remove_all(*dir_slot(), ec);
  dir_slot().reset();
}

}  // namespace

std::filesystem::path private_temp_dir() {
  std::lock_guard lock(dir_mutex());
  if (dir_slot()) return *dir_slot();
  std::filesystem::path root = temp_root();
  std::string tmpl = (root / "tessary-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700 and fails rather than reuse an existing name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw Error(fmt::format("creating a private temporary folder in {}: {}", root.string(),
                            std::strerror(errno)));
  }
  dir_slot() = std::filesystem::path(tmpl);
  // The static initializer runs once, so the handler is registered at most once however often the
  // folder is made.
  static const bool cleanup_registered = [] { return std::atexit(remove_private_dir) == 0; }();
  (void)cleanup_registered;
  return *dir_slot();
}

}  // namespace tessary::platform
