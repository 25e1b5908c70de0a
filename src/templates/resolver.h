// Stamping one job photo: its effective template set rendered for each of its subjects
// and written into the photo (a raw photo's XMP sidecar) with ExifTool.
//
// List targets (Keywords, PersonInImage) are written one item per rendering, each as its
// own assignment; single targets get the renderings joined with the set's joiner. The
// joiner is never handed to ExifTool as a list separator, so a name that holds it, or a
// joiner of white space, stays one item. Where the written file holds no IPTC or EXIF
// (raw sidecars, WebP, HEIC), the targets go to their XMP equivalents (exif/write.h).
// IPTC keeps its length limits (64 bytes a keyword, 2,000 a caption): ExifTool cuts a
// longer value, the stamped values record the text as cut and a warning is logged.
//
// Locking: the writer connection is taken for the two photo queries, then again by the
// effective-set lookup; it is never held while ExifTool runs. Call without holding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "templates/model.h"

namespace tessary::templates {

// What was written for one target: one text, or one text per item.
struct StampedValue {
  bool multi = false;
  std::string value;                // single
  std::vector<std::string> values;  // multi
  bool operator==(const StampedValue&) const = default;
};

// Target name -> value written, one entry per written target.
using StampedValues = std::map<std::string, StampedValue>;

// One compact JSON object: {"Keywords":{"kind":"multi","values":[…]},
// "UserComment":{"kind":"single","value":"…"}}; text outside ASCII as UTF-8.
std::string stamped_values_to_json(const StampedValues& values);

// `template_text` rendered with `tokens` (token name -> value): placeholders of known
// tokens with a value are replaced, other well-formed placeholders vanish, anything else
// is literal text. Values are never scanned again.
std::string render_template(std::string_view template_text,
                            const std::map<std::string, std::string, std::less<>>& tokens);

// YYYY-MM-DD (anything after a "T" ignored) as MM/DD/YYYY; other texts unchanged.
std::string format_shoot_date(std::string_view stored);

// The last path component without its final extension ("archive.tar.gz" -> "archive.tar",
// ".hidden" stays whole).
std::string filename_without_extension(std::string_view file_name);

// Throws tessary::Error: "photo {} not found", "photo {} has no assigned subjects —
// nothing to embed", the effective set's errors unchanged, "no enabled fields resolved to a
// value — nothing to write", and "exiftool failed for {path}" over "unsupported file
// extension for {path}", "spawning exiftool for {path}" (over the system's error) or
// "exiftool failed: {stderr}".
StampedValues resolve_and_write_photo(db::DbPool& pool, const std::filesystem::path& exiftool,
                                      std::int64_t photo_id);

}  // namespace tessary::templates
