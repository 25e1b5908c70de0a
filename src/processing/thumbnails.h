// Subject headshot thumbnails: a JPEG (quality 82, 8-bit RGB, long side at most 256
// pixels) stored as thumbnails/<subject id>.jpg in the application data folder, its path
// recorded in the subject's `thumbnail_path`. Headshot indexing, enrolment and the
// thumbnail back-fill call it from blocking code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

inline constexpr uint32_t kSubjectThumbLongSide = 256;
inline constexpr uint8_t kSubjectThumbQuality = 82;

// The thumbnail size of a w × h headshot: unchanged up to 256 on the long side, else the
// 256-pixel box rounded in single precision, then fitted in double precision (which can
// give 255: 1000 × 333 becomes 255 × 85).
std::pair<uint32_t, uint32_t> subject_thumbnail_size(uint32_t width, uint32_t height);

// The thumbnail's path; nothing (and nothing written) when the headshot's extension is
// not jpg, jpe, jpeg, jfif or png. Throws tessary::Error "decoding <path>", "resolving
// app data dir", "creating thumbnail dir <dir>", the encoder's error, "writing <path>",
// "thumbnail path not UTF-8" or the database error. A subject id without a row is no
// error: the file is written and no row changes.
std::optional<std::string> make_subject_thumbnail(const AppState& app, db::DbPool& pool,
                                                  int64_t subject_id,
                                                  const std::filesystem::path& headshot);

}  // namespace tessary::processing
