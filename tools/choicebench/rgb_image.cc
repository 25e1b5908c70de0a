/*
 * Decodes a photo file to a tightly packed 8-bit RGB buffer through libvips. start_image_decoder
 * must succeed before decode_rgb is called, and stop_image_decoder shuts the library down after
 * the last decode. decode_rgb picks a loader from the lowercased file extension, then loads the
 * file, normalises channels and depth, checks the size limit and copies the pixels out. Each
 * failure comes back as false with a one-line message; libvips errors and allocation failures are
 * caught and turned into messages.
 */
#include "rgb_image.h"

#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>
#include <optional>

namespace choicebench {
namespace {

// Larger RGB copies are refused rather than risked: far beyond any photo of a job.
constexpr std::uint64_t kMaxRgbBytes = std::uint64_t{512} << 20;

// The loaders this file calls; any other extension is refused before libvips is reached.
enum class Format { kJpeg, kPng, kWebp };

// The extension of the file name (the text after its last dot, unless that dot starts the
// name); none without one.
std::optional<std::string> extension_of(const std::string& path) {
  // Only the last path component is examined, so a dot in a directory name never counts:
  // "a.b/photo" has no extension, ".png" has none because the dot starts the name, and "x.tar.png"
  // gives "png".
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<Format> format_for(std::string ext) {
  // Lowercased byte by byte, so ASCII case is ignored: "JPG" and "Jpeg" both match.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Format::kJpeg;
  if (ext == "png" || ext == "apng") return Format::kPng;
  if (ext == "webp") return Format::kWebp;
  return std::nullopt;
}

// libvips' message on one line.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing line feeds and spaces are cut first so the result never ends in "; "; inner line
  // feeds then become "; ".
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  // A message that is empty after trimming still yields some text.
  return out.empty() ? "unknown decoder error" : out;
}

// Discards every log record routed to it.
void quiet(const char*, GLogLevelFlags, const char*, void*) {}

}  // namespace

bool start_image_decoder(const char* argv0, std::string& error) {
  // When VIPS_INIT fails its reason sits in libvips' error buffer, which is read and then cleared.
  if (VIPS_INIT(argv0) != 0) {
    error = one_line(vips_error_buffer());
    vips_error_clear();
    return false;
  }
  vips_concurrency_set(1);
  vips_cache_set_max(0);  // each photo is released before the next line is read
  // Decoder warnings are not this tool's output: standard error carries one line per
  // skipped line or row.
  g_log_set_handler("VIPS",
                    static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                    quiet, nullptr);
  return true;
}

void stop_image_decoder() {
  vips_shutdown();
}

bool decode_rgb(const std::string& path, RgbImage& out, std::string& error) {
  // Refused before the name is passed on as a C string, where a NUL would cut it short.
  if (path.find('\0') != std::string::npos) {
    error = "file name contained an unexpected NUL byte";
    return false;
  }
  const std::optional<std::string> ext = extension_of(path);
  if (!ext) {
    error = "the image format could not be determined from the file name";
    return false;
  }
  const std::optional<Format> format = format_for(*ext);
  if (!format) {
    error = "the image format \"" + *ext + "\" is not supported";
    return false;
  }
  try {
    // A fresh option set for each loader call; sequential access lets the loader stream the file
    // from top to bottom, and fail_on makes decode errors raise VError.
    auto options = [] {
      return vips::VImage::option()
          ->set("access", VIPS_ACCESS_SEQUENTIAL)
          ->set("fail_on", VIPS_FAIL_ON_ERROR);
    };
    vips::VImage img = *format == Format::kJpeg  ? vips::VImage::jpegload(path.c_str(), options())
                       : *format == Format::kPng ? vips::VImage::pngload(path.c_str(), options())
                                                 : vips::VImage::webpload(path.c_str(), options());
    // Alpha is dropped, grey is spread to three channels, 16-bit and CMYK become 8-bit sRGB.
    if (img.has_alpha())
      img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
    // Anything that is not already 8-bit grey or 8-bit three-band, such as 16-bit or CMYK, is
    // converted to sRGB first.
    if (img.format() != VIPS_FORMAT_UCHAR || (img.bands() != 1 && img.bands() != 3)) {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // Grey becomes three equal bands.
    if (img.bands() == 1) img = img.bandjoin({img, img});
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    // Any band count other than three that is left after conversion is refused.
    if (img.bands() != 3) {
      error = "cannot convert an image of " + std::to_string(img.bands()) + " channels to RGB";
      return false;
    }
    // Computed in 64 bits so that width × height × 3 cannot overflow before the limit check.
    // Example: 12000 × 16000 × 3 = 576,000,000 bytes exceeds 536,870,912 and is refused.
    const std::uint64_t bytes = std::uint64_t(img.width()) * std::uint64_t(img.height()) * 3;
    if (bytes > kMaxRgbBytes) {
      error = "the image is too large (" + std::to_string(img.width()) + " x " +
              std::to_string(img.height()) + " pixels)";
      return false;
    }
    out.width = static_cast<std::uint32_t>(img.width());
    out.height = static_cast<std::uint32_t>(img.height());
    std::size_t size = 0;
    // The unique_ptr frees the buffer with g_free on every exit path, including the size mismatch
    // below.
    std::unique_ptr<void, decltype(&g_free)> data(img.write_to_memory(&size), &g_free);
    // The copy is used only if its length equals the packed RGB size computed above.
    if (size != bytes) {
      error =
          "the decoder returned " + std::to_string(size) + " bytes for " + std::to_string(bytes);
      return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data.get());
    out.pixels.assign(p, p + size);
    return true;
  } catch (const vips::VError& e) {
    error = one_line(e.what());
    vips_error_clear();
    return false;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
}

}  // namespace choicebench
