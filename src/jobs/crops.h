// Crops: a non-destructive crop-and-straighten per photo, keyed by the photo's path exactly
// as the UI passed it, in the table `photo_crops`. The photo file is never touched; a crop
// takes effect only when a delivery re-encodes the photo (jobs/jpeg_shaping.h).
//
// The rectangle is in fractions (0..1) of the stored pixel grid of the decoded image (no
// orientation tag is honoured), so it holds whatever size the image is decoded at. The
// straighten angle is the clockwise tilt that straightening removes; its usable range
// -45..45 is enforced when the crop is applied, never when it is stored.
//
// Values travel as 32-bit floats: stored as the double of the float, read back as a double
// (an INTEGER column value converted) and narrowed again, so 0.1 set is 0.1 got.
//
// Every statement runs on the connection the caller holds (the writer of DbPool) and
// throws the database's own error unchanged.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::jobs {

// The payload of crops_set; an array of the five numbers in this order is accepted too.
struct CropInput {
  float crop_x = 0;
  float crop_y = 0;
  float crop_w = 1;
  float crop_h = 1;
  float rotation_deg = 0;
};

struct PhotoCrop {
  std::string file_path;
  float crop_x = 0;
  float crop_y = 0;
  float crop_w = 1;
  float crop_h = 1;
  float rotation_deg = 0;
};

// Paths per statement of get_crops: one bound parameter per path.
inline constexpr std::size_t kCropBatchSize = 500;

// Insert, or replace all five values of the path's row; `updated_at` is set either way.
void set_crop(SQLite::Database& conn, const std::string& path, const CropInput& in);

std::optional<PhotoCrop> get_crop(SQLite::Database& conn, const std::string& path);

// The crops of those paths that have one, keyed by path. The paths are looked up in
// chunks of kCropBatchSize, in their given order; an empty list reads nothing.
std::unordered_map<std::string, PhotoCrop> get_crops(SQLite::Database& conn,
                                                     const std::vector<std::string>& paths);

// A missing row is not an error.
void clear_crop(SQLite::Database& conn, const std::string& path);

// The crop a delivery applies to `path`, read on the writer. A failing read counts as no
// crop, so the delivery goes ahead uncropped; it is logged at warning level with the path
// and the database's text, so an uncropped delivery leaves a trace.
std::optional<PhotoCrop> crop_for_path(db::DbPool& pool, const std::string& path);

// True when applying the crop would leave an image unchanged: the angle under 0.01 degree
// and each edge within 0.001 of the full frame (strict comparisons on the floats).
// Deliveries ask this before decoding anything: a photo without an effective crop is
// passed through byte for byte.
bool crop_is_identity(const PhotoCrop& crop);

// {file_path, crop_x, crop_y, crop_w, crop_h, rotation_deg}, each number written as the
// shortest decimal of its 32-bit float (0.1, not 0.10000000149011612).
ipc::Json to_json(const PhotoCrop& crop);

}  // namespace tessary::jobs

namespace tessary::ipc {
template <>
struct Decoder<jobs::CropInput> {
  static jobs::CropInput decode(const Json& v);
};
}  // namespace tessary::ipc
