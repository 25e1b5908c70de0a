// The application's resource folder: on Linux the folder that holds the running program,
// where the build puts the helper programs it ships (binaries/exiftool and the like).
//
// Every resource look-up (ExifTool, models, helper programs) goes through `find_resource`
// with the application state's `ResourceLookup`. Developer builds may also walk up from
// the working folder to a source checkout's copy; `make run` and release builds only ever
// use the resource folder, so they never run a program found above the working folder.
// The walk is a run-time flag, so one build's tests cover both ways.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace tessary::platform {

// Throws tessary::Error when the running program's path cannot be read.
std::filesystem::path resource_dir();

struct ResourceLookup {
  // Also look in a source checkout, walking up from the working folder.
  bool walk_up = false;

  // The walk is on in developer (Debug) builds only.
  static ResourceLookup for_this_build();
};

// How many folders the walk tries: the working folder and up to four of its parents.
inline constexpr int kWalkUpFolders = 5;

// `relative` below `start` or below one of its parents, nearest first, at most
// kWalkUpFolders folders in all; nullopt when none exists (following links).
std::optional<std::filesystem::path> find_walking_up(const std::filesystem::path& start,
                                                     const std::filesystem::path& relative);

// `in_resources` below the resource folder that `resources` gives; else, when `lookup`
// walks up, `in_checkout` found by `find_walking_up` from the working folder; else
// nullopt. Throws tessary::Error "resolving resource dir" (the cause attached) and
// "current dir".
std::optional<std::filesystem::path> find_resource(
    const ResourceLookup& lookup, const std::filesystem::path& in_resources,
    const std::filesystem::path& in_checkout,
    const std::function<std::filesystem::path()>& resources = resource_dir);

}  // namespace tessary::platform
