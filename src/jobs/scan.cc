/*
 * Turns a folder walk or a list of paths into Candidate pairs, each holding the bytes to open and
 * the text to store, and then scan runs two phases. examine classifies each candidate by its text
 * and fingerprints the supported ones with no lock held. record then looks up each remaining text
 * and inserts the new ones under one writer hold and one deferred transaction. Both phases fill
 * the summary's counters in turn, and record fills its counters only after its commit.
 */
#include "jobs/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "catalog/photo_kind.h"
#include "core/utf8.h"
#include "db/transaction.h"
#include "jobs/fingerprint.h"
#include "jobs/job_photos.h"

namespace tessary::jobs {
namespace {

struct Candidate {
  std::string real_path;  // the bytes to open
  std::string text;       // what is classified, stored and reported
};

struct Pending {
  std::string text;
  std::string fingerprint;
};

std::string join(const std::string& dir, const std::string& name) {
  // Avoids a doubled slash: join("/a/", "b") and join("/a", "b") both give "/a/b".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void walk_dir(const std::string& dir, bool recursive, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are read out and the folder closed before descending, so a deep tree holds
  // one descriptor at a time.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  for (const auto& [name, type] : entries) {
    const std::string path = join(dir, name);
    // DT_LNK and other types count as neither file nor directory, so links below the folder are
    // skipped.
    bool is_file = type == DT_REG;
    bool is_dir = type == DT_DIR;
    // Some file systems leave d_type unknown. lstat then classifies the entry without following a
    // link, and an entry that cannot be examined is dropped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      is_file = S_ISREG(st.st_mode);
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_file) {
      out.push_back(path);
    } else if (is_dir && recursive) {
      walk_dir(path, recursive, out);
    }
  }
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Counts and fingerprints the candidates, with no lock held.
std::vector<Pending> examine(const std::vector<Candidate>& files, ScanSummary& summary) {
  std::vector<Pending> pending;
  for (const auto& f : files) {
    // Every candidate is counted before it can be skipped or fail, which keeps total_seen equal to
    // the sum of the other outcomes.
    ++summary.total_seen;
    if (catalog::photo_kind_of(f.text) == catalog::PhotoKind::Unsupported) {
      ++summary.skipped_unsupported;
      continue;
    }
    try {
      // The fingerprint reads real_path, the bytes, while the text is what gets stored. Any
      // exception from it is recorded as a hash error, and the file is left out of the insert.
      pending.push_back({f.text, job_photo_fingerprint(f.real_path)});
    } catch (const std::exception&) {
      summary.hash_errors.push_back(f.text);
    }
  }
  return pending;
}

void record(db::DbPool& pool, std::int64_t job_id, const std::vector<Pending>& pending,
            ScanSummary& summary) {
  std::int64_t inserted = 0;
  std::int64_t present = 0;
  {
    auto w = pool.writer();
    db::DeferredTransaction tx(*w);
    for (const auto& p : pending) {
      // The lookup runs inside the same transaction, so a text inserted earlier in this list is
      // found and counted as present.
      if (find_job_photo(*w, job_id, p.text)) {
        ++present;
      } else {
        insert_job_photo(*w, job_id, p.text, p.fingerprint);
        ++inserted;
      }
    }
    tx.commit();
  }
  summary.inserted = inserted;
  summary.already_present = present;
}

ScanSummary scan(db::DbPool& pool, std::int64_t job_id, std::string root,
                 const std::vector<Candidate>& files) {
  ScanSummary summary;
  summary.root = std::move(root);
  // Fingerprinting comes first and takes no lock, so the writer is held only for the lookups and
  // inserts.
  const auto pending = examine(files, summary);
  record(pool, job_id, pending, summary);
  return summary;
}

}  // namespace

std::vector<std::string> walk_regular_files(const std::string& folder, bool recursive) {
  std::vector<std::string> out;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    out.push_back(folder);
  } else if (S_ISDIR(st.st_mode)) {
    walk_dir(folder, recursive, out);
  }
  return out;
}

ScanSummary scan_folder(db::DbPool& pool, std::int64_t job_id, const std::string& folder,
                        bool recursive) {
  std::vector<Candidate> files;
  for (auto& path : walk_regular_files(folder, recursive)) {
    // real_path keeps the raw bytes, so the file can still be opened when its name is not valid
    // UTF-8; only the stored and reported text is converted.
    std::string text = utf8::lossy(path);
    files.push_back({std::move(path), std::move(text)});
  }
  return scan(pool, job_id, folder, files);
}

ScanSummary scan_paths(db::DbPool& pool, std::int64_t job_id,
                       const std::vector<std::string>& paths) {
  std::vector<Candidate> files;
  for (const auto& path : paths) {
    // Here the text is the path unchanged. Paths that are not regular files are dropped before
    // examine, so total_seen does not count them.
    if (is_regular_file(path)) files.push_back({path, path});
  }
  // The label counts every given path, dropped ones included: five paths of which two are folders
  // give "(selection of 5 files)" with total_seen 3.
  return scan(pool, job_id, fmt::format("(selection of {} files)", paths.size()), files);
}

ipc::Json to_json(const ScanSummary& s) {
  return ipc::Json{{"root", s.root},
                   {"total_seen", s.total_seen},
                   {"inserted", s.inserted},
                   {"already_present", s.already_present},
                   {"skipped_unsupported", s.skipped_unsupported},
                   {"hash_errors", s.hash_errors}};
}

}  // namespace tessary::jobs
