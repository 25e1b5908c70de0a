/*
 * Decodes photo files and in-memory image bytes through libvips in two passes. A first open at
 * full scale gives the size and orientation, so the pixel limit is checked before any pixels are
 * computed. When the caller's target edge is far smaller, JPEG and WebP are then reopened at a
 * whole reduction factor, while the recorded width and height stay those of the full image. Files
 * choose their loader by extension, and bytes by libvips' own format sniffing; libvips errors are
 * rethrown as tessary::Error.
 */
#include "catalog/image_decode.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "catalog/vips_runtime.h"
#include "core/error.h"

namespace tessary::catalog {
namespace {

enum class Decoder { kNone, kJpeg, kPng, kWebp, kTiff, kHeif };

// extension() keeps the dot, which is then dropped; a name without an extension gives "" and so
// kNone.
Decoder decoder_for(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif" || ext == "jpe") return Decoder::kJpeg;
  if (ext == "png") return Decoder::kPng;
  if (ext == "webp") return Decoder::kWebp;
  if (ext == "tif" || ext == "tiff") return Decoder::kTiff;
  if (ext == "heic" || ext == "heif") return Decoder::kHeif;
  return Decoder::kNone;
}

// Sequential access streams the file through the pipeline instead of holding it whole;
// a truncated or corrupt file is an error instead of a grey-filled picture.
vips::VOption* load_options() {
  return vips::VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

// Only the JPEG and WebP loaders get the reduction: JPEG takes a whole shrink factor, and WebP a
// scale of 1/shrink (0.5 for 2). The other formats ignore `shrink` and always load at full size.
vips::VImage load_file(Decoder d, const std::string& path, int shrink) {
  using vips::VImage;
  switch (d) {
    case Decoder::kJpeg:
      return VImage::jpegload(path.c_str(), load_options()->set("shrink", shrink));
    case Decoder::kPng:
      return VImage::pngload(path.c_str(), load_options());
    case Decoder::kWebp:
      return VImage::webpload(path.c_str(), load_options()->set("scale", 1.0 / shrink));
    case Decoder::kTiff:
      return VImage::tiffload(path.c_str(), load_options());
    case Decoder::kHeif:
      return VImage::heifload(path.c_str(), load_options());
    case Decoder::kNone:
      break;
  }
  // Reached only for kNone.
  throw Error("no decoder for this kind of file");
}

bool shrinks_on_load(Decoder d) { return d == Decoder::kJpeg || d == Decoder::kWebp; }

uint32_t orientation_of(const vips::VImage& image) {
  // A missing orientation field, or a value of zero or below, counts as 1 (upright).
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  int value = image.get_int(VIPS_META_ORIENTATION);
  return value > 0 ? static_cast<uint32_t>(value) : 1;
}

void check_pixel_count(const vips::VImage& image) {
  // Widening both sides to 64 bits before multiplying keeps large dimensions from overflowing int.
  // The message shows the limit in megapixels, so 500'000'000 reads as 500.
  const uint64_t pixels =
      static_cast<uint64_t>(image.width()) * static_cast<uint64_t>(image.height());
  if (pixels > kMaxDecodePixels) {
    throw Error(fmt::format("image is {}x{} pixels, more than the {} megapixels allowed",
                            image.width(), image.height(), kMaxDecodePixels / 1'000'000));
  }
}

// Owns a copy of the bytes for as long as the loader needs them.
class Blob {
 public:
  explicit Blob(std::string_view bytes) : blob_(vips_blob_copy(bytes.data(), bytes.size())) {}
  // Releases this object's reference to the copy taken in the constructor; copying is deleted so
  // that the release happens once.
  ~Blob() { vips_area_unref(VIPS_AREA(blob_)); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  VipsBlob* get() const { return blob_; }

 private:
  VipsBlob* blob_;
};

vips::VImage load_buffer(const char* loader, const Blob& blob, int shrink) {
  vips::VImage out;
  // The loader is called by name, so the buffer goes in as an option and "out" receives the
  // decoded image.
  auto* options = load_options()->set("buffer", blob.get())->set("out", &out);
  if (shrink > 1) {
    // The loader's type name ("VipsForeignLoadJpegBuffer") or nickname ("jpegload_buffer").
    std::string name = loader;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A lookup by name decides which reduction option applies, in the same way load_file does by
    // Decoder.
    if (name.find("jpeg") != std::string::npos) options->set("shrink", shrink);
    if (name.find("webp") != std::string::npos) options->set("scale", 1.0 / shrink);
  }
  vips::VImage::call(loader, options);
  return out;
}

}  // namespace

int shrink_on_load_factor(uint32_t width, uint32_t height, uint32_t dim) {
  // A dim of 0 asks for no size, so there is no reduction.
  if (dim == 0) return 1;
  const double shrink = static_cast<double>(std::max(width, height)) / dim;
  // The short side must survive too: a decoder shrinking a 3000×1 strip by 2 would give
  // an image with no rows.
  const uint32_t short_side = std::min(width, height);
  // Factors are tried largest first. Example: 6000×4000 with dim 1000 gives shrink 6.0; 8 would
  // need 16 and 4 would need 8, so 2 is chosen. The decoder then yields 3000×2000, still at least
  // twice dim.
  for (int factor : {8, 4, 2}) {
    if (shrink >= 2.0 * factor && short_side >= 2u * factor) return factor;
  }
  return 1;
}

LoadedPhoto decode_photo_file(const std::string& path, uint32_t dim) {
  ensure_vips();
  const Decoder decoder = decoder_for(path);
  try {
    // Thrown inside the try so that this case also gets the "decode <path>: " prefix.
    if (decoder == Decoder::kNone) throw Error("no decoder for this kind of file");
    // Shrink 1 opens the file for its header and size; pixels are computed lazily, so
    // check_pixel_count runs before any decoding cost.
    vips::VImage head = load_file(decoder, path, 1);
    check_pixel_count(head);
    const auto width = static_cast<uint32_t>(head.width());
    const auto height = static_cast<uint32_t>(head.height());
    const uint32_t orientation = orientation_of(head);
    const int shrink = shrinks_on_load(decoder) ? shrink_on_load_factor(width, height, dim) : 1;
    // With no reduction, the first image is reused instead of opening the file again.
    vips::VImage pixels = shrink > 1 ? load_file(decoder, path, shrink) : head;
    LoadedPhoto loaded{Photo{pixels, width, height}, orientation};
    // Only JPEG records its path and factor, which lets upright_within stream the file through
    // libjpeg; other formats leave jpeg_file empty.
    if (decoder == Decoder::kJpeg) {
      loaded.jpeg_file = path;
      loaded.shrink = shrink;
    }
    return loaded;
  } catch (const vips::VError& e) {
    throw Error(fmt::format("decode {}: {}", path, vips_error_text(e)));
  } catch (const Error& e) {
    throw Error(fmt::format("decode {}: {}", path, e.message()));
  }
}

Photo decode_image_bytes(std::string_view bytes, uint32_t dim) {
  ensure_vips();
  try {
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (loader == nullptr) {
      // Clears the error libvips recorded for the failed lookup, because this failure is reported
      // with its own message.
      vips_error_clear();
      throw Error("not a known image format");
    }
    Blob blob(bytes);
    vips::VImage head = load_buffer(loader, blob, 1);
    check_pixel_count(head);
    const auto width = static_cast<uint32_t>(head.width());
    const auto height = static_cast<uint32_t>(head.height());
    // Unlike the file path, a factor is computed here for any format; load_buffer applies it only
    // when the loader's name contains "jpeg" or "webp".
    const int shrink = shrink_on_load_factor(width, height, dim);
    vips::VImage pixels = shrink > 1 ? load_buffer(loader, blob, shrink) : head;
    return Photo{pixels, width, height};
  } catch (const vips::VError& e) {
    throw Error(vips_error_text(e));
  }
}

Photo materialize(const Photo& image) {
  try {
    // copy_memory runs the whole lazy pipeline now and holds the result in memory, so a damaged
    // file fails here rather than later.
    return Photo{image.pixels.copy_memory(), image.width, image.height};
  } catch (const vips::VError& e) {
    throw Error(vips_error_text(e));
  }
}

}  // namespace tessary::catalog
