// The tag writer behind every metadata write (ratings, colour labels, captions, dates):
// a list of tag assignments written into each photo of a list, one result per photo.
//
// Where a write lands: an image is written in place; a raw photo is never opened for
// writing, its sidecar `<stem>.xmp` beside it is. A missing sidecar is first made from
// the raw (ExifTool copies the raw's metadata into it) under a temporary name and moved
// into place only when complete; a sidecar that appears meanwhile is kept and written.
// ExifTool itself replaces a written file by renaming its finished copy over it, so a
// failed or killed write leaves the file as it was.
//
// Groups a file cannot hold, which ExifTool would drop while reporting success, are
// mapped or refused: WebP, HEIC and HEIF take no IPTC, a sidecar neither EXIF nor IPTC.
// IPTC:Keywords becomes XMP-dc:Subject, IPTC:Caption-Abstract XMP-dc:Description and
// EXIF:UserComment XMP-exif:UserComment; any other tag of such a group fails the photo
// with "cannot write {tag} to {path}" and nothing is written to it.
//
// One writer per file: a process-wide lock on the written file (the sidecar of a raw
// photo) is held from the sidecar check to the end of the write, so writers of other
// tags into the same photo never erase each other's work.
//
// The writer runs on the calling thread (it never waits for a task pool) and never fails
// as a whole: every failure is in the photo's result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/photo_kind.h"
#include "exif/runner.h"

namespace tessary::exif {

// One tag assignment. An empty value removes the tag. `list` does not change what is
// written: ExifTool splits a list tag's value at each ", ".
struct ApplyFieldInput {
  std::string tag;
  std::string value;
  bool list = false;
};

struct FileWriteResult {
  std::string file_path;  // as given
  bool ok = false;
  std::optional<std::string> error;
};

// {"file_path", "ok", "error"} in that order.
nlohmann::ordered_json to_json(const FileWriteResult& result);
nlohmann::ordered_json to_json(const std::vector<FileWriteResult>& results);

// Writes `fields` into each photo, in order, with the application's ExifTool config.
// Messages: "invalid tag name: {}" (every photo; nothing runs), "unsupported extension:
// {}", "invalid path: contains a NUL character", "invalid value for {}: contains a NUL
// character", "cannot write {} to {}", "spawn failed: {}", "exiftool timed out after {}
// s", ExifTool's warnings for assignments it refused (a tag it does not know, a value it
// cannot convert: the photo's other tags are written all the same), or ExifTool's trimmed
// standard error.
// No fields: every photo is ok and nothing runs.
std::vector<FileWriteResult> xmp_write_args(const std::filesystem::path& program,
                                            const std::vector<std::string>& paths,
                                            const std::vector<ApplyFieldInput>& fields,
                                            const RunnerOptions& options = {});

// Sets (`op` "=") or shifts ("+=", "-=") the capture dates of each photo (ExifTool's
// AllDates: DateTimeOriginal, CreateDate and ModifyDate) by `value`, in ExifTool's own date
// and time syntax ("2024:03:10 12:00:00", "1:00", "0:1:0 0"); ExifTool does the arithmetic.
// A raw photo's dates are those of its sidecar, made from the raw first when missing.
// Results and messages as xmp_write_args; a value ExifTool refuses fails the photo with
// its message ("Invalid shift string …").
std::vector<FileWriteResult> write_capture_dates(const std::filesystem::path& program,
                                                 const std::vector<std::string>& paths,
                                                 std::string_view op, const std::string& value,
                                                 const RunnerOptions& options = {});

// The tag to send for `tag` (a checked name) when writing the photo at `path` of `kind`,
// by the group table above, or none when the written file cannot hold it.
std::optional<std::string> tag_for_photo(const std::string& tag, std::string_view path,
                                         catalog::PhotoKind kind);

// Whether the photo's tags land in a file that holds real IPTC (not mapped to XMP).
bool photo_holds_iptc(std::string_view path, catalog::PhotoKind kind);

// Runs `write` (its file: the photo, absolute; its tags already mapped with tag_for_photo)
// under the per-file lock, into the sidecar of a raw photo, made first when missing. The
// outcome is the write's, or the failed sidecar creation's.
CommandOutcome write_photo(ExifToolRunner& runner, ExifToolCommand write, catalog::PhotoKind kind);

}  // namespace tessary::exif
