/*
 * Locates resource files. resource_dir reads the /proc/self/exe link to find the running program's
 * folder. find_resource looks there first, then, only when the lookup allows it, walks up from the
 * working folder through find_walking_up. The resource folder comes from a supplied function, and
 * its exceptions are rethrown wrapped with context.
 */
#include "platform/resources.h"

#include <system_error>

#include "core/error.h"

namespace tessary::platform {
namespace {

// With the error_code overload, an unreadable path counts as missing instead of throwing. exists
// follows links, so a dangling link is missing too.
bool exists_following_links(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::filesystem::path resource_dir() {
  std::error_code ec;
  // Linux-only: the link names the running program's absolute path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("reading /proc/self/exe: " + ec.message());
  return exe.parent_path();
}

ResourceLookup ResourceLookup::for_this_build() {
#ifdef TESSARY_DEVELOPER_BUILD
  return ResourceLookup{.walk_up = true};
#else
  return ResourceLookup{.walk_up = false};
#endif
}

std::optional<std::filesystem::path> find_walking_up(const std::filesystem::path& start,
                                                     const std::filesystem::path& relative) {
  std::filesystem::path dir = start;
  // For example, start /a/b with relative r tries /a/b/r, /a/r and /r, then stops because the root
  // is its own parent.
  for (int level = 0; level < kWalkUpFolders; ++level) {
    auto candidate = dir / relative;
    if (exists_following_links(candidate)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_resource(
    const ResourceLookup& lookup, const std::filesystem::path& in_resources,
    const std::filesystem::path& in_checkout,
    const std::function<std::filesystem::path()>& resources) {
  std::filesystem::path folder;
  try {
    // Any std::exception from the supplied function, including one given by a test, gets the
    // "resolving resource dir" context.
    folder = resources();
  } catch (const std::exception& e) {
    throw Error::wrap("resolving resource dir", e);
  }
  auto shipped = folder / in_resources;
  if (exists_following_links(shipped)) return shipped;
  // Without walk_up, nothing outside the resource folder is ever looked at.
  if (!lookup.walk_up) return std::nullopt;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw Error::wrap("current dir", Error(ec.message()));
  return find_walking_up(cwd, in_checkout);
}

}  // namespace tessary::platform
