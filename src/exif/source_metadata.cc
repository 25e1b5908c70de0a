/*
 * Copies a source file's metadata onto JPEG bytes sent on ExifTool's standard input, running
 * ExifTool without a PATH search under a two-minute limit, and returns its standard output or
 * throws.
 */
#include "exif/source_metadata.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "exif/exiftool.h"
#include "platform/process.h"

namespace tessary::exif {

std::string with_source_metadata(const std::filesystem::path& program, const std::string& source,
                                 std::string encoded) {
  std::vector<std::string> argv = exiftool_command(program);
  // -q twice silences warnings as well as messages; -m lets minor errors pass.
  for (const char* a : {"-q", "-q", "-m", "-tagsFromFile"}) argv.emplace_back(a);
  argv.push_back(source);
  for (const char* a :
       {"-all:all", "-icc_profile", "-Orientation#=1", "-ThumbnailImage=", "-o", "-", "-"}) {
    argv.emplace_back(a);
  }
  platform::ProcessOptions opts;
  opts.search_path = false;
  const auto result = platform::run_process(argv, opts, encoded, std::chrono::minutes(2));
  if (result.timed_out) throw Error("exiftool timed out");
  // Empty output fails even at status 0; trailing line breaks are trimmed from the message.
  if (!result.success() || result.out.empty()) {
    std::string text = result.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = fmt::format("exiftool exited with status {}", result.exit_code);
    throw Error(text);
  }
  return result.out;
}

}  // namespace tessary::exif
