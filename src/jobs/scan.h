// Scans that add photo files to a job: a folder (its own entries or its whole tree) or an
// explicit list of files. Files are classified by name first, so unsupported ones are never
// opened; each photo's fingerprint is read without any lock held; then one writer-lock hold
// and one transaction look every path up and insert the new ones, so a card becomes one
// commit and a scan that fails on the database leaves no row behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "ipc/payload.h"

namespace tessary::jobs {

// When a scan returns: total_seen = inserted + already_present + skipped_unsupported +
// hash_errors.size().
struct ScanSummary {
  std::string root;  // the folder as given, or "(selection of {n} files)"
  std::int64_t total_seen = 0;
  std::int64_t inserted = 0;
  std::int64_t already_present = 0;
  std::int64_t skipped_unsupported = 0;
  std::vector<std::string> hash_errors;  // paths whose fingerprint failed, in the order met
};

// The regular files under `folder` in the order the file system lists them, depth first:
// its direct entries only unless `recursive`. `folder` itself is followed when it is a link
// (and taken alone when it is a file); links below it are neither followed nor taken; hidden
// names are taken like any other; what cannot be read is skipped. Paths are `folder` joined
// with the entries' names, as bytes.
std::vector<std::string> walk_regular_files(const std::string& folder, bool recursive);

// Stored paths are the walk's paths as text, invalid UTF-8 replaced by U+FFFD. Throws the
// database's error when a lookup or an insert fails (nothing is kept then).
ScanSummary scan_folder(db::DbPool& pool, std::int64_t job_id, const std::string& folder,
                        bool recursive);

// Only paths that name a regular file after following links take part; the rest are
// dropped without being counted. Each is stored as given; a path given twice is inserted
// once and then counted as already present.
ScanSummary scan_paths(db::DbPool& pool, std::int64_t job_id,
                       const std::vector<std::string>& paths);

ipc::Json to_json(const ScanSummary& s);

}  // namespace tessary::jobs
