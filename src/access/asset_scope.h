// Which local files the asset scheme may hand to the web UI.
//
// The scope is a list of allowing path patterns ("$HOME/**/*"): `$HOME` is the user's home
// folder, `*` matches within one path component and `**` any number of folders. Wildcards
// never match a name that starts with "." (hidden files and folders, "." and ".."), so the
// app's own data folder, keys and the user's dot-folders stay out of reach.
//
// A request is decided on the path as written (no "." component; inside the scope) and
// again on the path that realpath resolves it to, so a symlink cannot lead out. The file is
// then opened without following a final symlink, and the opened file's own path is
// checked once more, so a swap between the check and the open does not lead out either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::access {

enum class AssetStatus { kOk, kForbidden, kNotFound, kFailed };

// An open file of the scope (owns the descriptor), or why there is none.
class OpenedAsset {
 public:
  OpenedAsset() = default;
  OpenedAsset(AssetStatus status, std::string error) : status_(status), error_(std::move(error)) {}
  OpenedAsset(int fd, std::uint64_t size, std::string path);
  ~OpenedAsset();
  OpenedAsset(OpenedAsset&& other) noexcept;
  OpenedAsset& operator=(OpenedAsset&& other) noexcept;

  AssetStatus status() const { return status_; }
  const std::string& error() const { return error_; }  // kFailed: the reason
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }  // the resolved path
  // Hands the descriptor to the caller, who closes it.
  int release_fd();

 private:
  AssetStatus status_ = AssetStatus::kForbidden;
  std::string error_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

class AssetScope {
 public:
  // The folders that stand in for a pattern's leading `$HOME`, `$DATA` and `$CACHE`; a
  // pattern whose folder is empty is dropped.
  struct Roots {
    std::string home;
    std::string data;
    std::string cache;
  };
  AssetScope(std::span<const std::string_view> patterns, const Roots& roots);
  AssetScope(std::span<const std::string_view> patterns, const std::string& home)
      : AssetScope(patterns, Roots{home, {}, {}}) {}

  // Whether the absolute, normalised `path` matches one of the patterns.
  bool matches(std::string_view path) const;

  // Decides a request for `path` (already percent-decoded) and opens the file.
  OpenedAsset open(std::string_view path) const;

 private:
  struct Pattern {
    std::vector<std::string> parts;  // path components, wildcards included
  };
  std::vector<Pattern> patterns_;
};

// The configured scope with the current user's home folder.
AssetScope configured_asset_scope();

}  // namespace tessary::access
