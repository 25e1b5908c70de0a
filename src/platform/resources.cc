#include "platform/resources.h"

#include <system_error>

#include "core/error.h"

namespace tessary::platform {

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("reading /proc/self/exe: " + ec.message());
  return exe.parent_path();
}

}  // namespace tessary::platform
