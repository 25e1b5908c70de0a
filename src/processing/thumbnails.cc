/*
 * Makes a subject's headshot thumbnail. A JPEG or PNG headshot is decoded and scaled with a
 * Lanczos kernel so its long side is at most kSubjectThumbLongSide. The result is encoded as JPEG,
 * written atomically to <data dir>/thumbnails/<id>.jpg, and the subject row's thumbnail_path is
 * then set to that file. subject_thumbnail_size computes the target size. The helpers wrap
 * decoder, vips and filesystem errors with the step that failed.
 */
#include "processing/thumbnails.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <vips/vips8>

#include "app_state.h"
#include "catalog/atomic_file.h"
#include "catalog/file_extension.h"
#include "catalog/image_decode.h"
#include "catalog/image_pipeline.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/pool.h"

namespace tessary::processing {
namespace {

// Compares the lowercased extension; a path without one gives no extension and is rejected.
bool handles_extension(const std::filesystem::path& headshot) {
  const auto ext = catalog::lower_extension(headshot.native());
  return ext &&
         (*ext == "jpg" || *ext == "jpe" || *ext == "jpeg" || *ext == "jfif" || *ext == "png");
}

catalog::Photo decode_headshot(const std::filesystem::path& headshot) {
  try {
    // The decoder is passed kSubjectThumbLongSide; whatever size it returns, resize_lanczos brings
    // the image to the exact target.
    const auto loaded = catalog::decode_photo_file(headshot.native(), kSubjectThumbLongSide);
    return catalog::materialize(loaded.image);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("decoding {}", headshot.string()), e);
  }
}

// Lanczos (three lobes) to exactly nw × nh from whatever the decoder produced.
catalog::Photo resize_lanczos(const catalog::Photo& image, uint32_t nw, uint32_t nh) {
  const int pw = image.pixels.width(), ph = image.pixels.height();
  // Already at the target size: the pixels are returned without resampling.
  if (static_cast<uint32_t>(pw) == nw && static_cast<uint32_t>(ph) == nh) {
    return {image.pixels, nw, nh};
  }
  try {
    // Horizontal and vertical scales are given separately so each side follows its own target;
    // 1000 × 333 to 255 × 85 uses 0.255 across and about 0.2553 down.
    vips::VImage out = image.pixels.resize(static_cast<double>(nw) / pw,
                                           vips::VImage::option()
                                               ->set("vscale", static_cast<double>(nh) / ph)
                                               ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside resize can leave a side a pixel off; gravity pads or crops from the top-left
    // corner, copying edge pixels into any new area, so the result is exactly nw × nh.
    if (static_cast<uint32_t>(out.width()) != nw || static_cast<uint32_t>(out.height()) != nh) {
      out =
          out.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(nw), static_cast<int>(nh),
                      vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return {out, nw, nh};
  } catch (const vips::VError& e) {
    throw Error(fmt::format("resize: {}", catalog::vips_error_text(e)));
  }
}

std::filesystem::path thumbnail_dir(const AppState& app) {
  if (app.paths.data_dir.empty()) throw Error("resolving app data dir");
  const auto dir = app.paths.data_dir / "thumbnails";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
  std::filesystem::create_directories(dir, ec);
  // A creation error is ignored when the directory exists afterwards.
  if (ec && !std::filesystem::is_directory(dir)) {
    throw Error::wrap(fmt::format("creating thumbnail dir {}", dir.string()),
                      std::system_error(ec));
  }
  return dir;
}

}  // namespace

// Each side stays at least 1; a 512 × 512 image gets the box 256 × 256 and the factor 0.5, giving
// 256 × 256.
std::pair<uint32_t, uint32_t> subject_thumbnail_size(uint32_t w, uint32_t h) {
  if (std::max(w, h) <= kSubjectThumbLongSide) return {w, h};
  const float side = static_cast<float>(kSubjectThumbLongSide);
  float box_w = side, box_h = side;
  if (w < h) {
    box_w = std::round(static_cast<float>(w) / static_cast<float>(h) * side);
  } else {
    box_h = std::round(static_cast<float>(h) / static_cast<float>(w) * side);
  }
  // The smaller of the two ratios keeps both sides inside the box.
  const double factor = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  const auto nw = static_cast<uint32_t>(std::max(1.0, std::round(w * factor)));
  const auto nh = static_cast<uint32_t>(std::max(1.0, std::round(h * factor)));
  return {nw, nh};
}

std::optional<std::string> make_subject_thumbnail(const AppState& app, db::DbPool& pool,
                                                  int64_t subject_id,
                                                  const std::filesystem::path& headshot) {
  // Unhandled extensions return before any decoding or file work, so nothing is written.
  if (!handles_extension(headshot)) return std::nullopt;
  const catalog::Photo decoded = decode_headshot(headshot);
  const auto [nw, nh] = subject_thumbnail_size(decoded.width, decoded.height);
  const catalog::Photo thumb = resize_lanczos(decoded, nw, nh);

  const auto dir = thumbnail_dir(app);
  const std::string bytes = catalog::encode_jpeg(thumb, kSubjectThumbQuality);
  // The file name is the subject id, so a new thumbnail for the same subject replaces the earlier
  // file.
  const auto path = dir / fmt::format("{}.jpg", subject_id);
  try {
    // The atomic write means a reader sees either the previous file or the complete new JPEG.
    catalog::write_file_atomically(path, bytes);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("writing {}", path.string()), e);
  }
  // Checked after writing: a path that is not UTF-8 leaves the file on disk and the row unchanged.
  if (!utf8::is_valid(path.native())) throw Error("thumbnail path not UTF-8");

  // The writer is taken only for the update, after the file is in place.
  auto conn = pool.writer();
  SQLite::Statement q(*conn, "UPDATE subjects SET thumbnail_path = ?1 WHERE id = ?2");
  q.bind(1, path.native());
  q.bind(2, static_cast<int64_t>(subject_id));
  q.exec();
  return path.native();
}

}  // namespace tessary::processing
