/*
 * Produces a decoded photo from a raw file. ExifTool's embedded previews are tried tag by tag and
 * one is used directly when its long edge reaches `dim`. Otherwise the bundled raw converter
 * writes a scaled JPEG into the process's private temp folder, which is read into memory, deleted
 * and decoded. A smaller embedded preview is kept only as a last resort for when conversion fails.
 * Embedded previews take their orientation from ExifTool, while converter output is given
 * orientation 1.
 */
#include "catalog/raw_preview.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "catalog/browse_cache_key.h"
#include "catalog/image_decode.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/temp_dir.h"

namespace tessary::catalog {
namespace {

// Each ExifTool run gets 60 seconds and each conversion gets 180.
constexpr auto kExtractTimeout = std::chrono::seconds(60);
constexpr auto kConvertTimeout = std::chrono::seconds(180);
// Tried in this order, one ExifTool process per tag, so up to four runs per file.
constexpr const char* kPreviewTags[] = {"-JpgFromRaw", "-PreviewImage", "-OtherImage",
                                        "-ThumbnailImage"};

// Shared by all threads. Relaxed order is enough because fetch_add alone guarantees distinct
// values.
std::atomic<uint64_t> g_scratch_counter{0};

// The first embedded JPEG ExifTool hands over that is larger than kMinEmbeddedBytes.
std::optional<std::string> extract_embedded(const std::string& exiftool, const std::string& path) {
  // "-b" asks for the raw tag bytes, and "--" keeps a path starting with '-' from being read as an
  // option. A failed run or a preview too small moves on to the next tag.
  for (const char* tag : kPreviewTags) {
    platform::ProcessResult result;
    try {
      result = platform::run_process({exiftool, "-b", tag, "--", path}, {}, {},
                                     std::chrono::milliseconds(kExtractTimeout));
    } catch (const std::exception&) {
      return std::nullopt;  // ExifTool cannot start: no tag will do better
    }
    if (!result.success() || result.out.size() <= kMinEmbeddedBytes) continue;
    return std::move(result.out);
  }
  return std::nullopt;
}

// Both open and read failures throw with errno's text.
std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return bytes;
}

// A name no other conversion in this process or another uses: the folder is private to
// the process and the counter tells concurrent calls apart.
std::filesystem::path scratch_path(const std::string& path, uint32_t dim) {
  // If browse_cache_key throws, the key stays "x". Names look like mvn-sips-<pid>-<n>-<key>.jpg.
  std::string key(1, 'x');
  try {
    key = browse_cache_key(path, dim);
  } catch (const std::exception&) {
    // keep "x": the counter still tells this name apart
  }
  return platform::private_temp_dir() /
         fmt::format("mvn-sips-{}-{}-{}.jpg", ::getpid(),
                     g_scratch_counter.fetch_add(1, std::memory_order_relaxed), key);
}

}  // namespace

// Uses the copy in the resource folder when present, else the bare program name. An exception from
// resource_dir counts as absent.
std::filesystem::path raw_converter_program() {
  try {
    const auto dir = platform::resource_dir();
    if (std::filesystem::exists(dir / kRawConverterName)) return dir / kRawConverterName;
  } catch (const std::exception&) {
    // fall through to the search path
  }
  return std::filesystem::path(kRawConverterName);
}

// Scratch-name and spawn failures are both reported as "sips spawn". Every later failure deletes
// the scratch file before throwing.
Photo convert_raw(const std::filesystem::path& converter, const std::string& path, uint32_t dim) {
  std::filesystem::path out;
  try {
    out = scratch_path(path, dim);
  } catch (const std::exception& e) {
    throw Error(fmt::format("sips spawn: {}", e.what()));
  }
  platform::ProcessResult result;
  try {
    result = platform::run_process(
        {converter.string(), "--max", std::to_string(dim), "--out", out.string(), "--", path}, {},
        {}, std::chrono::milliseconds(kConvertTimeout));
  } catch (const std::exception& e) {
    throw Error(fmt::format("sips spawn: {}", e.what()));
  }
  std::error_code ec;
  if (!result.success()) {
    std::filesystem::remove(out, ec);
    std::string err = utf8::lossy(result.err);
    std::string reason(utf8::trim(err));
    // A timeout replaces the stderr text, e.g. "timed out after 180 s".
    if (result.timed_out) reason = fmt::format("timed out after {} s", kConvertTimeout.count());
    throw Error(fmt::format("sips failed on {}: {}", path, reason));
  }
  // Read the output into memory first so the scratch file can go at once.
  std::string bytes;
  try {
    bytes = read_whole_file(out);
  } catch (const Error& e) {
    std::filesystem::remove(out, ec);
    throw Error(fmt::format("decode sips output: {}", e.message()));
  }
  std::filesystem::remove(out, ec);
  try {
    // Checks the three bytes every JPEG begins with before decoding. The check's error is wrapped
    // like decode errors.
    if (bytes.size() < 3 || bytes.compare(0, 3, "\xFF\xD8\xFF") != 0) {
      throw Error("not a JPEG file");
    }
    return materialize(decode_image_bytes(bytes, dim));
  } catch (const Error& e) {
    throw Error(fmt::format("decode sips output: {}", e.message()));
  }
}

// For example, with dim 2048 an embedded 1620×1080 preview is kept aside and the converter runs.
// If the converter then fails, that smaller preview is returned instead of an error. An embedded
// preview that fails to decode is only logged.
LoadedPhoto load_raw_photo(const std::string& path, const std::string& exiftool, uint32_t dim) {
  std::optional<Photo> small;
  if (auto embedded = extract_embedded(exiftool, path)) {
    try {
      Photo image = decode_image_bytes(*embedded, dim);
      if (std::max(image.width, image.height) >= dim) {
        return LoadedPhoto{image, exiftool_orientation(exiftool, path)};
      }
      small = std::move(image);
    } catch (const std::exception& e) {
      log::target("tessary_desktop_lib::catalog::image")
          ->debug("embedded preview of {} does not decode: {}", path, full_message(e));
    }
  }
  try {
    return LoadedPhoto{convert_raw(raw_converter_program(), path, dim), 1};
  } catch (const Error& e) {
    // The orientation is read here, only once conversion has failed, so a successful conversion
    // never asks ExifTool for it.
    if (small) return LoadedPhoto{*small, exiftool_orientation(exiftool, path)};
    throw Error(
        fmt::format("no embedded preview in {} and sips fallback failed: {}", path, e.message()));
  }
}

}  // namespace tessary::catalog
