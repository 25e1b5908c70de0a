// Metadata reads through ExifTool's JSON output (-j). Each read runs one ExifTool
// process for its whole batch and keeps no state, so reads may run on several threads.
//
// Every result has one entry per requested path, in the order given, carrying the path as
// given. An answer is matched to a request by its "SourceFile"; when no answer names the
// request exactly, the one answer with the same file name is taken, but only when exactly
// one unanswered request and one unclaimed answer share that name: camera cards repeat
// IMG_0001.JPG in many folders, and a file ExifTool left out must not get another's values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::exif {

struct PeopleKeywords {
  std::string path;
  std::vector<std::string> people;    // XMP PersonInImage, else PersonInImageName
  std::vector<std::string> keywords;  // IPTC Keywords, then XMP dc:Subject items not yet in it
};

// Fails with "spawning exiftool" or "exiftool failed ({parser}): {stderr}" when ExifTool
// gives no JSON, "exiftool returned non-array JSON"; a non-zero exit with JSON is logged.
std::vector<PeopleKeywords> read_people_keywords(const std::filesystem::path& program,
                                                 const std::vector<std::string>& paths);

struct TagValues {
  std::string path;
  std::map<std::string, std::string> tags;  // "XMP-dc:Subject" -> text
  // Set when ExifTool exited non-zero and its answer does not cover this file.
  std::optional<std::string> error;
};

// Reads the group-qualified `tags` ("XMP-iptcExt:PersonInImage", without a dash) with the
// application's config, from each photo's metadata source (the XMP sidecar of a raw
// photo). Tag names follow exif/tag_name.h (an unqualified name is read as "All:NAME",
// "XMP-photomechanic" as "XMP-photomech"; one trailing "#" asks for the plain number); the
// answer's keys are ExifTool's group-qualified names. Fails with "invalid tag name: {}"
// before anything runs, or with "spawning exiftool read", "parsing exiftool JSON", "exiftool
// returned non-array JSON", or "exiftool read failed: {stderr}" when a non-zero exit comes without
// a JSON answer.
std::vector<TagValues> read_exif_json(const std::filesystem::path& program,
                                      const std::vector<std::string>& paths,
                                      const std::vector<std::string>& tags);

struct PersonInImage {
  std::string file_path;
  std::optional<std::string> person_in_image;
};

// The first person named in each photo; errors as read_people_keywords.
std::vector<PersonInImage> read_person_in_image(const std::filesystem::path& program,
                                                const std::vector<std::string>& paths);

// Paths per ExifTool run of the batched reads: the argument vector must stay well below
// the kernel's limit (E2BIG), however many photos a job holds.
struct BatchLimits {
  size_t max_paths = 1000;
  size_t max_bytes = 256 * 1024;  // path bytes, with one terminating NUL each
};

struct PersonNames {
  std::string path;
  std::vector<std::string> names;  // XMP PersonInImage, else PersonInImageName, in order
};

// Every person named in each photo, read without the application config from the photo's
// metadata source (the XMP sidecar of a raw photo that has one). The paths go to ExifTool
// in consecutive runs within `limits`; the first run that fails ends the read. A run in
// which ExifTool could read none of its files (it then prints nothing) only fails the read
// when no run answered at all, as one run over the whole list would. Errors as
// read_people_keywords.
std::vector<PersonNames> read_person_names(const std::filesystem::path& program,
                                           const std::vector<std::string>& paths,
                                           const BatchLimits& limits = {});

// A string split at commas, or an array's string elements; trimmed, empties dropped.
std::vector<std::string> exif_value_list(const nlohmann::json& value);

// The first name a value holds: a string's text before its first comma (possibly empty),
// or an array's first non-blank string; trimmed.
std::optional<std::string> first_person_value(const nlohmann::json& value);

namespace detail {
// The answer in an ExifTool -j array for each lookup key (null: none), by the rule above.
std::vector<const nlohmann::json*> match_answers(const nlohmann::json& answers,
                                                 const std::vector<std::string>& keys);
}  // namespace detail

}  // namespace tessary::exif
