// The zip export: a selection of photos packed into one archive for hand-over, each file
// one entry at the root under its own (de-duplicated) name, cropped JPEGs re-encoded,
// everything else stored as on disk, and XMP sidecars of raw photos on request.
//
// libzip writes the entries only when the archive is closed, into a temporary file beside
// the output that it renames into place: the output is only ever replaced by a complete
// archive. Each entry reads its file through a source that opens it only when libzip asks
// for its bytes, so no more than one input is open at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "delivery/ftp/send.h"
#include "ipc/payload.h"
#include "jobs/crops.h"

namespace tessary::delivery {

struct ZipExportJob {
  std::vector<std::string> file_paths;
  std::string output_path;
  bool embed_metadata = false;
  std::unordered_map<std::string, jobs::PhotoCrop> crops;
  // With `embed_metadata`, the ExifTool program that copies a source's metadata onto its
  // re-encoded crop; when it could not be found, `exiftool_missing` says why and such
  // photos fail.
  std::string exiftool;
  std::string exiftool_missing;
};

struct ZipExportSummary {
  std::string status;  // "success", "partial" or "failed"
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::int64_t total_bytes = 0;  // photos only, before compression; sidecars not counted
  std::vector<ftp::StoredOutcome> outcomes;
  std::string output_path;
};

// {status, success_count, failure_count, total_bytes, outcomes, output_path}.
ipc::Json to_json(const ZipExportSummary& s);

// `name` when unused, else "{stem}_{n}{ext}" for the first free n in 1..9999, else
// "{stem}_dup{ext}"; the result joins `used`.
std::string unique_zip_entry_name(const std::string& name, std::unordered_set<std::string>& used);

// Blocking. Per-file failures are outcomes; archive-level failures throw "no files
// selected", "creating output directory {}", "creating zip {}" (the output's folder takes
// no new file, or the output is a folder) or "finalizing zip archive".
//
// With `embed_metadata`, a cropped JPEG gets its source's metadata back
// (exif/source_metadata.h); a failure there fails that file, "copying metadata" over the
// cause, rather than handing over a photo without the metadata asked for.
ZipExportSummary run_zip_export(const ZipExportJob& job);

}  // namespace tessary::delivery
