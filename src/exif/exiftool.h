// Finding the ExifTool program and starting ExifTool command lines.
//
// The program ships as `binaries/exiftool` in the resource folder (the build links it
// next to the programs it makes). When the look-up walks up (developer builds, see
// platform/resources.h) it also looks for `src/shell/binaries/exiftool` in the working
// folder and up to four of its parents.
//
// `exiftool_command` starts an argument vector that loads the application's ExifTool
// config, which registers the GettyImagesGIFT XMP namespace (tag `Personality`). The
// config is written once per process into the private temporary folder: ExifTool runs
// that file as Perl, so it must never sit where someone else can replace it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"

namespace tessary::exif {

// The folder, relative to a source checkout, whose binaries/ the developer lookup searches.
inline constexpr std::string_view kShellProjectDir = "src/shell";
inline constexpr std::string_view kConfigFileName = "morvane-exiftool.config";

// The program in the running application's resource folder, else (when `lookup` walks
// up) the checkout's copy. Throws tessary::Error: "resolving resource dir", "current dir"
// or "exiftool binary not found. …".
std::filesystem::path exiftool_path(const platform::ResourceLookup& lookup);
// The same with the resource folder given by `resource_dir` (which may throw).
std::filesystem::path exiftool_path(const platform::ResourceLookup& lookup,
                                    const std::function<std::filesystem::path()>& resource_dir);

// The config file's exact text.
std::string_view exiftool_config_text();

// Writes a fixed file (the config, unless another name and text are given) into a folder
// once, atomically, readable by the owner only, and remembers where it is. A failed write
// is not remembered: the next call tries again.
class ConfigFile {
 public:
  explicit ConfigFile(std::function<std::filesystem::path()> folder,
                      std::string name = std::string(kConfigFileName),
                      std::string text = std::string(exiftool_config_text()))
      : folder_(std::move(folder)), name_(std::move(name)), text_(std::move(text)) {}
  // The file's path, writing it first if no write has succeeded yet; nullopt when the
  // write fails.
  std::optional<std::filesystem::path> path();

 private:
  std::function<std::filesystem::path()> folder_;
  std::string name_;
  std::string text_;
  std::mutex mu_;
  std::optional<std::filesystem::path> written_;
};

// An argument vector for `program`: "-config" and the config path first when the
// config is available, then nothing else. Callers append their own arguments, put "--"
// before file names, and run it with an empty standard input.
std::vector<std::string> exiftool_command(const std::filesystem::path& program);
std::vector<std::string> exiftool_command(const std::filesystem::path& program, ConfigFile& config);

}  // namespace tessary::exif
