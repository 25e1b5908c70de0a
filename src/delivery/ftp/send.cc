/*
 * Builds and runs an FTP send. It connects once, moves into the remote folder (creating missing
 * folders), then uploads each requested path in order and records one outcome per path. A JPEG
 * with a crop or a long-edge limit is decoded, shaped, optionally watermarked and metadata-copied,
 * re-encoded and sent from memory. Every other file is streamed from disk. Connection and folder
 * errors escape and end the send; per-file errors become that file's outcome.
 */
#include "delivery/ftp/send.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <glib.h>
#include <vips/vips8>

#include "catalog/image_pipeline.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "core/log.h"
#include "exif/source_metadata.h"
#include "imaging/lanczos.h"
#include "jobs/jpeg_shaping.h"
#include "secrets/encoding.h"

namespace tessary::delivery::ftp {
namespace {

namespace fs = std::filesystem;

// Built once, on first use, and shared by every later call.
const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::ftp::send");
  return l;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Judged by extension alone, in any letter case: "X.JPG" and "y.Jpe" both count.
bool is_jpeg_path(const std::string& path) {
  const std::string l = lower(path);
  return ends_with(l, ".jpg") || ends_with(l, ".jpeg") || ends_with(l, ".jpe");
}

// The explicit length 3 puts the NUL in the set; the bare literal would end before it.
bool has_control_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The last normal component of a path ("a/b/" gives "b", "." components are skipped); none
// when the path has no such component or ends in "..".
std::optional<std::string> final_name(const std::string& path) {
  // Example: "a/./b/" splits into "a", ".", "b" and "", so "b" is kept. For "a/.." the last kept
  // component is "..", which gives none.
  std::string last;
  size_t start = 0;
  // The <= runs one extra pass when the path ends in '/', which yields an empty segment that is
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") last = seg;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

// std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
long round_half_away(double v) {
  return static_cast<long>(std::round(v));
}

Error os_error(const std::string& context, int err) {
  return Error::wrap(context, Error(fmt::format("{} (os error {})", std::strerror(err), err)));
}

// 8-bit RGBA pixels of a PNG, JPEG or WebP file chosen by its extension.
imaging::Raster read_watermark(const std::string& path) {
  // Opening first reports a missing or unreadable file as an OS error with errno, before any
  // decoder runs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(fmt::format("opening watermark {}", path), errno);
  ::close(fd);
  const std::string decoding = fmt::format("decoding watermark {}", path);
  const std::string ext = lower(fs::path(path).extension().string());
  catalog::ensure_vips();
  try {
    vips::VImage image;
    if (ext == ".png") {
      image = vips::VImage::pngload(path.c_str());
    } else if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") {
      image = vips::VImage::jpegload(path.c_str());
    } else if (ext == ".webp") {
      image = vips::VImage::webpload(path.c_str());
    } else {
      throw Error::wrap(decoding, Error(fmt::format("unsupported image format \"{}\"", ext)));
    }
    // Checked in 64 bits on the decoded header size, before any pixel conversion is done.
    if (static_cast<uint64_t>(image.width()) * static_cast<uint64_t>(image.height()) >
        catalog::kMaxDecodePixels) {
      throw Error::wrap(decoding, Error("image is too large"));
    }
    // Non-sRGB or non-8-bit images, such as 16-bit PNGs, are first brought to sRGB.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // A three-band image gets an opaque alpha band, and extra bands are dropped after the fourth.
    // The result is always RGBA.
    if (image.bands() == 3) image = image.bandjoin_const({255});
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void* mem = image.write_to_memory(&size);
    imaging::Raster out(image.width(), image.height(), 4);
    // The buffer must be exactly width × height × 4 bytes. It is freed with g_free on both the
    // error path and the success path.
    if (size != out.pixels.size()) {
      g_free(mem);
      throw Error::wrap(decoding, Error("unexpected pixel layout"));
    }
    std::memcpy(out.pixels.data(), mem, size);
    g_free(mem);
    return out;
  } catch (const vips::VError& e) {
    throw Error::wrap(decoding, Error(catalog::vips_error_text(e)));
  }
}

// One band becomes grey with an opaque alpha. Two bands become grey plus that alpha. Three bands
// gain alpha 255. Four bands are returned as they are.
imaging::Raster to_rgba(const imaging::Raster& src) {
  if (src.bands == 4) return src;
  imaging::Raster out(src.width, src.height, 4);
  const size_t n = static_cast<size_t>(src.width) * src.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = src.pixels.data() + i * src.bands;
    uint8_t* d = out.pixels.data() + i * 4;
    switch (src.bands) {
      case 1:
        d[0] = d[1] = d[2] = s[0];
        d[3] = 255;
        break;
      case 2:
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
        break;
      default:
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
        break;
    }
  }
  return out;
}

// The watermark at its size on a W × H photo: its long edge `scale` of the photo's.
imaging::Raster size_watermark(imaging::Raster mark, double scale, int W, int H) {
  // Example: on a 6000 × 4000 photo with scale 0.2, the target is 1200. A 500 × 250 mark gives g =
  // 2.4, a box of 1200 × 600, r = 2.4, and it is resized to 1200 × 600.
  const long target = std::max(round_half_away(scale * std::max(W, H)), 1L);
  const int w = mark.width, h = mark.height;
  if (w <= 0 || h <= 0) return mark;
  const double g = static_cast<double>(target) / std::max(w, h);
  const double box_w = std::max(std::round(g * w), 1.0);
  const double box_h = std::max(std::round(g * h), 1.0);
  if (static_cast<int>(box_w) == w && static_cast<int>(box_h) == h) return mark;
  // Fitting with the smaller ratio keeps the aspect ratio inside the rounded box. If the result
  // equals the current size, no resampling happens.
  const double r = std::min(box_w / w, box_h / h);
  const int nw = static_cast<int>(std::max(std::round(w * r), 1.0));
  const int nh = static_cast<int>(std::max(std::round(h * r), 1.0));
  if (nw == w && nh == h) return mark;
  return imaging::resize_lanczos3(mark, nw, nh);
}

void apply_opacity(imaging::Raster& mark, double opacity) {
  // Full opacity leaves alpha alone. Otherwise each alpha is scaled and rounded, so 200 at 0.5
  // becomes 100.
  if (std::fabs(opacity - 1.0) <= FLT_EPSILON) return;
  for (size_t i = 3; i < mark.pixels.size(); i += 4) {
    const double a = std::round(mark.pixels[i] * opacity);
    mark.pixels[i] = static_cast<uint8_t>(std::clamp(a, 0.0, 255.0));
  }
}

struct Options {
  int limit = 0;
  int quality = 85;
  double scale = 0.2;
  bool watermark = false;
  double opacity = 1.0;
};

Options options_of(const FtpSendJob& job) {
  Options o;
  // Zero or negative means no fit. The cap keeps the value inside int.
  o.limit = job.max_long_edge <= 0
                ? 0
                : static_cast<int>(std::min<std::int64_t>(job.max_long_edge, 1'000'000'000));
  o.quality = static_cast<int>(std::clamp<std::int64_t>(job.jpeg_quality, 1, 100));
  // The percentage is clamped to 1..100, so the scale is 0.01..1.0.
  o.scale = static_cast<double>(std::clamp<std::int64_t>(job.watermark_scale_pct, 1, 100)) / 100.0;
  // A watermark needs both a positive opacity and a path. Opacity above 100 is capped at 1.0.
  o.watermark = job.watermark_opacity > 0 && job.watermark_image_path.has_value();
  o.opacity = static_cast<double>(std::min<std::int64_t>(job.watermark_opacity, 100)) / 100.0;
  return o;
}

// Decode, crop, fit and turn upright; the watermark when enabled and present.
imaging::Raster shaped_picture(const FtpSendJob& job, const Options& o, const std::string& path,
                               const std::optional<jobs::PhotoCrop>& crop) {
  imaging::Raster image = jobs::shape_pixels(path, crop, o.limit);
  if (!o.watermark) return image;
  const std::string& mark_path = *job.watermark_image_path;
  std::error_code ec;
  // A watermark file that no longer exists, or whose existence check errs, is skipped silently.
  if (!fs::exists(mark_path, ec)) return image;
  try {
    imaging::Raster mark = read_watermark(mark_path);
    mark = size_watermark(std::move(mark), o.scale, image.width, image.height);
    apply_opacity(mark, o.opacity);
    const auto [x, y] = watermark_origin(job.watermark_position, image.width, image.height,
                                         mark.width, mark.height);
    composite_over(image, mark, x, y);
    return image;
  } catch (const std::exception& e) {
    // composite_over may already have changed `image` (made it RGBA and blended rows), so it is
    // not reused.
    logger()->warn("watermark composite failed for {}: {}", path, full_message(e));
  }
  // Read again: nothing of a half-done composite reaches the client.
  return jobs::shape_pixels(path, crop, o.limit);
}

std::string transformed_bytes(const FtpSendJob& job, const Options& o, const std::string& path,
                              const std::optional<jobs::PhotoCrop>& crop) {
  try {
    // Errors chain as "transforming {path}" above "re-encoding to JPEG" or "copying metadata"
    // above the cause.
    const imaging::Raster image = shaped_picture(job, o, path, crop);
    std::string bytes;
    try {
      bytes = jobs::encode_delivery_jpeg(image, o.quality);
    } catch (const std::exception& e) {
      throw Error::wrap("re-encoding to JPEG", e);
    }
    if (job.embed_metadata) {
      try {
        // An empty program path fails the file with the text explaining why ExifTool was not
        // found.
        if (job.exiftool.empty()) throw Error(job.exiftool_missing);
        bytes = exif::with_source_metadata(job.exiftool, path, std::move(bytes));
      } catch (const std::exception& e) {
        throw Error::wrap("copying metadata", e);
      }
    }
    return bytes;
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("transforming {}", path), e);
  }
}

// Tries "IMG.xmp", then "IMG.jpg.xmp", next to the photo. Only the first one found is uploaded,
// under its own file name, and a failure ends the search. A bare file name with no folder gets no
// sidecar.
void send_sidecar(FtpConnection& conn, const std::string& path) {
  const fs::path photo(path);
  const fs::path folder = photo.parent_path();
  const std::string stem = photo.stem().string();
  if (folder.empty() || stem.empty()) return;
  std::error_code ec;
  for (const fs::path& candidate :
       {folder / (stem + ".xmp"), folder / (photo.filename().string() + ".xmp")}) {
    if (!fs::exists(candidate, ec)) continue;
    try {
      ftp_store(conn, candidate.filename().string(), candidate.string());
    } catch (const std::exception& e) {
      logger()->warn("sidecar upload failed for {}: {}", candidate.string(), full_message(e));
    }
    return;
  }
}

void prepare_remote_dir(FtpConnection& conn, const std::string& remote) {
  // Checked here so the error names the whole path before any CWD is sent.
  if (has_control_break(remote)) {
    throw Error::wrap(fmt::format("cwd {}", remote), Error("the path holds a line break or NUL"));
  }
  auto cwd_root = [&] {
    try {
      ftp_cwd(conn, "/");
    } catch (const std::exception& e) {
      throw Error::wrap("cwd /", e);
    }
  };
  if (remote.empty() || remote == "/") return cwd_root();
  // The whole path is tried in one CWD first. Only a failure that leaves the connection usable
  // falls through to the walk below.
  try {
    ftp_cwd(conn, remote);
    return;
  } catch (const std::exception& e) {
    if (conn.broken()) throw Error::wrap(fmt::format("cwd {}", remote), e);
  }
  // The walk starts at "/", so "/a/b" and "a/b" both become "a" then "b" under the root. Empty
  // segments from doubled or edge slashes are skipped.
  cwd_root();
  size_t start = 0;
  while (start <= remote.size()) {
    size_t end = remote.find('/', start);
    if (end == std::string::npos) end = remote.size();
    const std::string seg = remote.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    // Each segment is entered if it exists. Otherwise it is created with MKD and then entered, and
    // any failure there ends the send.
    try {
      ftp_cwd(conn, seg);
      continue;
    } catch (const std::exception& e) {
      if (conn.broken()) throw Error::wrap(fmt::format("cwd {}", seg), e);
    }
    try {
      ftp_mkdir(conn, seg);
    } catch (const std::exception& e) {
      throw Error::wrap(fmt::format("mkdir {}", seg), e);
    }
    try {
      ftp_cwd(conn, seg);
    } catch (const std::exception& e) {
      throw Error::wrap(fmt::format("cwd into newly-created {}", seg), e);
    }
  }
}

}  // namespace

std::pair<long, long> watermark_origin(const std::string& position, int W, int H, int w, int h) {
  // Example: on 6000 × 4000, the margin is 120. A 1200 × 600 mark at bottom right starts at (4680,
  // 3280). A mark larger than the photo gives negative coordinates, which composite_over clips.
  const long m = round_half_away(0.02 * std::max(W, H));
  const long right = static_cast<long>(W) - w - m;
  const long bottom = static_cast<long>(H) - h - m;
  if (position == "top-left") return {m, m};
  if (position == "top-right") return {right, m};
  if (position == "bottom-left") return {m, bottom};
  if (position == "center") {
    // Integer division truncates, so an odd leftover pixel goes to the right or bottom.
    return {(static_cast<long>(W) - w) / 2, (static_cast<long>(H) - h) / 2};
  }
  return {right, bottom};
}

void composite_over(imaging::Raster& photo, const imaging::Raster& mark, long x, long y) {
  // The photo becomes RGBA even when nothing is drawn below.
  photo = to_rgba(photo);
  if (mark.bands != 4 || mark.empty() || photo.empty()) return;
  // The overlap of the watermark's rectangle with the photo, in photo coordinates.
  const long x0 = std::max(x, 0L), y0 = std::max(y, 0L);
  const long x1 = std::min(x + mark.width, static_cast<long>(photo.width));
  const long y1 = std::min(y + mark.height, static_cast<long>(photo.height));
  // src and dst step four bytes together across the clipped span of each row.
  for (long py = y0; py < y1; ++py) {
    const uint8_t* src = mark.at(static_cast<int>(x0 - x), static_cast<int>(py - y));
    uint8_t* dst = photo.at(static_cast<int>(x0), static_cast<int>(py));
    for (long px = x0; px < x1; ++px, src += 4, dst += 4) {
      const uint8_t sa = src[3];
      if (sa == 0) continue;
      if (sa == 255) {
        std::memcpy(dst, src, 4);
        continue;
      }
      // Source-over on unpremultiplied values. Because sa is at least 1 here, `a` is never zero.
      // Example: fa = 0.5 over an opaque pixel gives a = 1 and an even mix of the two colours.
      // Results are truncated, not rounded.
      const double fa = sa / 255.0, ba = dst[3] / 255.0;
      const double a = fa + ba - fa * ba;
      for (int c = 0; c < 3; ++c) {
        const double fc = src[c] / 255.0, bc = dst[c] / 255.0;
        const double v = (fc * fa + bc * ba * (1.0 - fa)) / a;
        dst[c] = static_cast<uint8_t>(std::clamp(v * 255.0, 0.0, 255.0));
      }
      dst[3] = static_cast<uint8_t>(std::clamp(a * 255.0, 0.0, 255.0));
    }
  }
}

FtpSendSummary run_ftp_send(FtpSendJob job) {
  // Refused before any connection is opened.
  if (job.paths.empty()) throw Error("no files selected");
  FtpConnection conn =
      ftp_connect(job.host, job.port, job.username, job.password, job.secure, job.timeouts);
  // Overwrites this job's copy of the password once login is done.
  job.password.assign(job.password.size(), '\0');
  job.password.clear();
  // Errors from connecting or preparing the folder are not caught, so they fail the whole send.
  prepare_remote_dir(conn, job.remote_path);

  const Options o = options_of(job);
  FtpSendSummary summary;
  // Remote name -> the source path stored under it in this send.
  std::unordered_map<std::string, std::string> names;

  for (const std::string& path : job.paths) {
    StoredOutcome out;
    out.source_path = path;
    try {
      // Every error from here on fails only this path.
      const std::optional<std::string> name = final_name(path);
      if (!name || !secrets::is_valid_utf8(*name) || has_control_break(*name)) {
        throw Error(fmt::format("invalid path: {}", path));
      }
      // The same path requested twice is stored again. A different source with the same name is
      // refused. A name is recorded only after a successful store, so a failed upload blocks no
      // later file.
      if (auto seen = names.find(*name); seen != names.end() && seen->second != path) {
        throw Error(fmt::format("duplicate file name in this send: {}", *name));
      }
      std::optional<jobs::PhotoCrop> crop;
      if (auto c = job.crops.find(path);
          c != job.crops.end() && !jobs::crop_is_identity(c->second)) {
        crop = c->second;
      }
      // A watermark alone does not trigger re-encoding; only a crop or a limit does.
      if (is_jpeg_path(path) && (crop || o.limit > 0)) {
        const std::string bytes = transformed_bytes(job, o, path, crop);
        out.bytes = ftp_store_bytes(conn, *name, bytes);
      } else {
        out.bytes = ftp_store(conn, *name, path);
      }
      out.ok = true;
      names.emplace(*name, path);
    } catch (const std::exception& e) {
      out.ok = false;
      out.bytes = 0;
      out.error = full_message(e);
    }
    if (out.ok) {
      ++summary.success_count;
      summary.total_bytes += static_cast<std::int64_t>(out.bytes);
      // The sidecar follows any stored photo, including one sent byte for byte.
      if (job.embed_metadata) send_sidecar(conn, path);
    } else {
      ++summary.failure_count;
    }
    summary.outcomes.push_back(std::move(out));
  }

  // Since paths is non-empty, "success" means every file was stored and "failed" means none were.
  summary.status = summary.failure_count == 0   ? "success"
                   : summary.success_count == 0 ? "failed"
                                                : "partial";
  ftp_quit(std::move(conn));
  return summary;
}

ipc::Json to_json(const StoredOutcome& o) {
  ipc::Json j = ipc::Json::object();
  j["source_path"] = o.source_path;
  j["bytes"] = o.bytes;
  j["ok"] = o.ok;
  // A missing error is written as JSON null.
  j["error"] = o.error ? ipc::Json(*o.error) : ipc::Json(nullptr);
  return j;
}

ipc::Json to_json(const FtpSendSummary& s) {
  ipc::Json outcomes = ipc::Json::array();
  for (const auto& o : s.outcomes) outcomes.push_back(to_json(o));
  ipc::Json j = ipc::Json::object();
  j["send_id"] = s.send_id;
  j["status"] = s.status;
  j["success_count"] = s.success_count;
  j["failure_count"] = s.failure_count;
  j["total_bytes"] = s.total_bytes;
  j["outcomes"] = std::move(outcomes);
  return j;
}

}  // namespace tessary::delivery::ftp
