// The FTP send job: uploads a list of photos to one destination over one connection,
// shaping each JPEG on the way as the destination asks, and reports one outcome per
// requested path. Blocking code for the blocking pool; it touches neither the database
// nor the secret store (the command looks up crops and the password beforehand).
//
// Per path, in request order:
// - the remote name is the path's final component; a path without one, a name that is not
//   UTF-8 or holds CR, LF or NUL fails with "invalid path: {path}";
// - a second, different source file with a remote name already sent in this send fails with
//   "duplicate file name in this send: {name}" instead of replacing the first on the server;
// - a JPEG (by extension) with an effective crop, or with a long-edge limit, is re-encoded
//   (jobs/jpeg_shaping.h: crop, fit, upright), watermarked, and sent from memory; with
//   `embed_metadata` the source's EXIF, IPTC, XMP and ICC profile are copied onto the new
//   bytes with ExifTool (Orientation 1, no thumbnail); every other file goes byte for byte;
// - with `embed_metadata`, the photo's XMP sidecar follows a stored photo (a failure there
//   is only logged).
// Failures of the connection or the remote folder fail the whole send (a tessary::Error
// chain); everything else fails only its file. Log target `tessary_desktop_lib::ftp::send`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "delivery/ftp/client.h"
#include "imaging/raster.h"
#include "ipc/payload.h"
#include "jobs/crops.h"

namespace tessary::delivery::ftp {

struct StoredOutcome {
  std::string source_path;
  std::uint64_t bytes = 0;
  bool ok = false;
  std::optional<std::string> error;
};

struct FtpSendSummary {
  std::int64_t send_id = 0;  // set by the command
  std::string status;        // "success", "partial" or "failed"
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::int64_t total_bytes = 0;
  std::vector<StoredOutcome> outcomes;
};

struct FtpSendJob {
  std::string host;
  std::int64_t port = 21;
  std::string username;
  std::string password;
  std::string remote_path;
  std::int64_t max_long_edge = 0;
  std::int64_t jpeg_quality = 85;
  bool embed_metadata = false;
  bool secure = false;
  std::optional<std::string> watermark_image_path;
  std::string watermark_position = "bottom-right";
  std::int64_t watermark_opacity = 0;
  std::int64_t watermark_scale_pct = 20;
  std::vector<std::string> paths;
  std::unordered_map<std::string, jobs::PhotoCrop> crops;
  // The ExifTool program that copies metadata onto re-encoded photos; when it could not
  // be found, `exiftool_missing` says why and such photos fail.
  std::string exiftool;
  std::string exiftool_missing;
  FtpTimeouts timeouts;
};

FtpSendSummary run_ftp_send(FtpSendJob job);

// {source_path, bytes, ok, error}, keys in that order.
ipc::Json to_json(const StoredOutcome& o);
// {send_id, status, success_count, failure_count, total_bytes, outcomes}.
ipc::Json to_json(const FtpSendSummary& s);

// Draws `watermark` (RGBA) over `photo` at (x, y) with source-over blending, clipped to
// the photo whatever the position; the photo becomes RGBA.
void composite_over(imaging::Raster& photo, const imaging::Raster& watermark, long x, long y);

// The top-left corner of a w × h watermark on a W × H photo for a position text (exact,
// case-sensitive; unknown texts mean bottom right), 2 % of the long edge from the sides.
std::pair<long, long> watermark_origin(const std::string& position, int W, int H, int w, int h);

}  // namespace tessary::delivery::ftp
