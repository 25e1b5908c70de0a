// Moving photos between folders and drives without ever losing or overwriting one.
//
// Every new file (a byte copy, a re-encoded JPEG, a copied sidecar) is written under a
// temporary name in its destination folder (created with O_EXCL), flushed, and only then
// put in place with renameat2(RENAME_NOREPLACE) (link() then unlink() where the file
// system refuses the flag). A name taken in the meantime moves the file on to the next
// free name of unique_destination_path. A copy that fails for any reason removes its
// temporary file, so no truncated file ever sits under a photo's name. A move deletes
// its source only after the copy is complete and flushed at the destination.
//
// Errors are tessary::Error whose message is the system's text, "{text} (os error {n})".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/decode.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::jobs {

struct TransferFailure {
  std::string source;
  std::string error;
};

struct TransferResult {
  std::int64_t total = 0;
  std::int64_t succeeded = 0;
  std::vector<TransferFailure> failed;
  std::int64_t renamed = 0;
  std::string destination_folder;
};

// {total, succeeded, failed: [{source, error}], renamed, destination_folder}.
ipc::Json to_json(const TransferResult& r);

// The outer message of a failure, whole (what() would end at a NUL in a name).
std::string message_of(const std::exception& e);

// "{strerror} (os error {n})".
std::string os_error_text(int err);

// The suffix letters of try `i` (bijective base 26: 1 → A, 26 → Z, 27 → AA, 999 → ALK).
std::string suffix_letters(int i);

// The path in `folder` where a new file `name` overwrites nothing: `folder`/`name` when
// nothing is there (following links), else the first free stem + letters + extension
// of tries 1 to 999, with renamed = true. Throws "no free file name for {} in {}" when
// all are taken.
std::pair<std::filesystem::path, bool> unique_destination_path(const std::filesystem::path& folder,
                                                               const std::string& name);

// Where a new file finally landed.
struct Placed {
  std::filesystem::path path;
  bool renamed = false;  // a letter suffix was needed, before or during the write
};

// What to do when the destination name is taken when the new file is put in place.
enum class OnClash { NextFreeName, Fail };

// Copies `source`'s contents and permission bits to a new file at `target` (in folder
// `target.parent_path()`, named from `name` for further tries). Throws the system's
// text; nothing is left at the destination then. With `durable` the file and its folder
// are flushed to the drive before it counts as written (a move deletes its source next);
// a plain copy leaves that to the system, as `cp` does.
Placed copy_new_file(const std::filesystem::path& source, const std::filesystem::path& target,
                     const std::string& name, OnClash clash = OnClash::NextFreeName,
                     bool durable = false);

// Writes `bytes` as a new file at `target` (mode 0666 less the umask), as above.
Placed write_new_file(const std::string& bytes, const std::filesystem::path& target,
                      const std::string& name);

// Renames `source` to `target` without replacing anything (the next free name when
// taken); on another drive (EXDEV) copies it and deletes the source once the copy is
// complete. When only the delete fails, the copy stays and the move fails.
Placed move_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 const std::string& name);

// Renames within one drive only, never replacing (the next free name when taken).
Placed rename_file(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::string& name);

// The rating and label of `source` follow to `destination`: copied (INSERT OR IGNORE) or
// moved (UPDATE of the key). Throws the database's error.
void carry_over_rating(db::DbPool& pool, bool copied, const std::string& source,
                       const std::string& destination);

// Checks a target name (a relative path of normal names, "." parts ignored) and returns
// its normal names in order, or the error text: "unsafe path in target name: {}" (root,
// "..", NUL) or "empty target name: {}".
struct TargetName {
  std::vector<std::string> parts;
  std::string error;
};
TargetName validate_target_name(const std::string& name);

// The XMP sidecar of a photo beside it: "<stem>.xmp", else "<file name>.xmp", the first
// that is a regular file.
std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& photo);

// Writes the sidecar's tags into the file with ExifTool (no config file), after clearing
// its XMP and IPTC when `overwrite`. Throws "spawning exiftool for tagsFromFile {} -> {}"
// or "exiftool tagsFromFile failed: {stderr}".
void copy_xmp_into_file(const std::filesystem::path& exiftool, const std::string& sidecar,
                        const std::string& file, bool overwrite);

struct TransferOptions {
  std::vector<std::string> paths;
  std::string dest;
  bool move = false;
  bool apply_crops = false;
  std::int64_t max_long_edge = 0;
  std::optional<int> jpeg_quality;
};

// The quality of re-encoded JPEGs: 92 when none or 0, else clamped to 60..100.
int transfer_quality(std::optional<int> requested);

TransferResult transfer_files(db::DbPool& pool, const TransferOptions& options);

}  // namespace tessary::jobs
