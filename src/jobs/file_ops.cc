/*
 * Places files for the ingest and rename commands and moves photos to the trash, one file at a
 * time. Each file's failure is collected in the result and the loop goes on. For ingest and
 * rename, validate_target_name checks each target name, and unique_destination_path gives the
 * final target and whether it had to change. For ingest only, the name's folders are also created
 * under the destination and checked with fs::canonical to stay inside it. After the copy, move or
 * rename, carry_over_rating runs and its failure is ignored; ingests with ExifTool also handle the
 * XMP sidecar and index the photo. Trashing looks up a raw photo's sidecars before moving the
 * photo, and trashes them only after it succeeds.
 */
#include "jobs/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/log.h"
#include "photo_index/store.h"
#include "platform/trash.h"

namespace fs = std::filesystem;

namespace tessary::jobs {
namespace {

// Function-local statics: each logger is looked up once, on first use, and shared after that.
const std::shared_ptr<spdlog::logger>& transfer_log() {
  static const auto l = log::target("tessary_desktop_lib::processing::transfer");
  return l;
}

const std::shared_ptr<spdlog::logger>& commands_log() {
  static const auto l = log::target("tessary_desktop_lib::commands::processing");
  return l;
}

// Compares path components, not text: "/a/bc" is not inside "/a/b" even though the string starts
// with it, while "/a/b/c" is. An empty component, which fs::path yields for a trailing separator,
// is skipped.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Creates the folders of `parts` (all but the last) below `dest`, one at a time, and
// checks after each that it still resolves inside `dest`: a link planted there must not
// send the file, or the folders after it, elsewhere. Returns the target's folder.
fs::path make_parent(const fs::path& dest, const std::vector<std::string>& parts,
                     const std::string& name) {
  std::error_code ec;
  // The destination is resolved once here; every folder created below must resolve inside it.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) throw Error(fmt::format("create dir failed: {}", os_error_text(ec.value())));
  fs::path folder = dest;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder /= parts[i];
    // EEXIST is accepted, so folders that already exist, including ones made for an earlier file
    // of the batch, are reused; the 0777 mode is reduced by the umask.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      throw Error(fmt::format("create dir failed: {}", os_error_text(errno)));
    }
    // canonical follows every link, so a folder that is a link leading out of dest resolves
    // outside root and stops this file. Example: parts {"trip", "day1", "a.jpg"} creates dest/trip
    // and dest/trip/day1, checks each, and returns dest/trip/day1.
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) throw Error(fmt::format("create dir failed: {}", os_error_text(ec.value())));
    if (!is_inside(resolved, root)) {
      throw Error(fmt::format("unsafe path in target name: {}", name));
    }
    // A plain file already standing at a folder's name also gets past mkdir with EEXIST; it is
    // caught here and reported as ENOTDIR.
    if (!fs::is_directory(resolved, ec)) {
      throw Error(fmt::format("create dir failed: {}", os_error_text(ENOTDIR)));
    }
  }
  return folder;
}

// The sidecar of an ingested photo: beside a raw target under its new stem, or written
// into an image target. Warnings only.
void handle_sidecar(const IngestOptions& o, const std::string& source, const fs::path& target) {
  const auto sidecar = find_sidecar(source);
  if (!sidecar) return;
  try {
    switch (catalog::photo_kind_of(target.string())) {
      case catalog::PhotoKind::Raw: {
        // A raw target "d/b.ext" gets its sidecar at "d/b.xmp", beside it under the target's stem.
        const fs::path moved = target.parent_path() / (target.stem().string() + ".xmp");
        if (moved == *sidecar) return;
        const std::string name = moved.filename().string();
        try {
          // OnClash::Fail leaves an existing .xmp at the target alone, and durable is requested
          // only for a move, whose source sidecar is unlinked right after.
          copy_new_file(*sidecar, moved, name, OnClash::Fail, /*durable=*/o.move);
        } catch (const std::exception& e) {
          throw Error::wrap(fmt::format("copying {} to {}", sidecar->string(), moved.string()), e);
        }
        if (o.move) ::unlink(sidecar->c_str());
        break;
      }
      case catalog::PhotoKind::Image:
        // For an image target, the sidecar's XMP is written into the file itself through ExifTool,
        // with o.xmp_overwrite passed through.
        copy_xmp_into_file(*o.exiftool, sidecar->string(), target.string(), o.xmp_overwrite);
        if (o.move) ::unlink(sidecar->c_str());
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // Any failure in this sidecar step, wrapped with both paths in the raw case, is only a
    // warning; the photo still counts as placed.
    transfer_log()->warn("ingest xmp sidecar handling failed for {}: {}", source, full_message(e));
  }
}

// The folder a path lies in: none for an empty path or a root, "" for a bare name.
std::optional<fs::path> parent_of(const std::string& path) {
  // Nothing that is not "/" is found in "" or "///", so they have no parent; "a.jpg" gives an
  // empty path, and "/x/a.jpg" gives "/x".
  if (path.find_first_not_of('/') == std::string::npos) return std::nullopt;
  return fs::path(path).parent_path();
}

}  // namespace

TransferResult ingest_files(db::DbPool& pool, const IngestOptions& o) {
  // A length mismatch fails the whole call before any file is touched, as does a failure to create
  // dest below.
  if (o.paths.size() != o.target_names.size()) {
    throw Error(fmt::format("ingest: sources ({}) and target_names ({}) length mismatch",
                            o.paths.size(), o.target_names.size()));
  }
  std::error_code ec;
  fs::create_directories(o.dest, ec);
  if (ec) throw Error(os_error_text(ec.value()));
  TransferResult result;
  result.total = static_cast<std::int64_t>(o.paths.size());
  result.destination_folder = o.dest;
  const fs::path dest(o.dest);

  for (std::size_t i = 0; i < o.paths.size(); ++i) {
    const std::string& source = o.paths[i];
    const std::string& name = o.target_names[i];
    try {
      const TargetName checked = validate_target_name(name);
      if (!checked.error.empty()) throw Error(checked.error);
      const fs::path folder = make_parent(dest, checked.parts, name);
      const std::string& file_name = checked.parts.back();
      auto [target, renamed] = unique_destination_path(folder, file_name);
      if (renamed) ++result.renamed;
      const Placed placed =
          o.move ? move_file(source, target, file_name) : copy_new_file(source, target, file_name);
      // The placing call may rename on its own; a file counts once in renamed even when both steps
      // changed its name.
      if (placed.renamed && !renamed) ++result.renamed;
      try {
        carry_over_rating(pool, !o.move, source, placed.path.string());
      } catch (const std::exception&) {
        // The destination has a rating of its own: both rows stay.
      }
      // Without ExifTool, both the sidecar step and indexing are skipped, and the file still
      // counts as succeeded.
      if (o.exiftool) {
        handle_sidecar(o, source, placed.path);
        try {
          photo_index::upsert_photo_index(pool, *o.exiftool, placed.path.string());
        } catch (const std::exception& e) {
          transfer_log()->warn("ingest auto-index failed for {}: {}", placed.path.string(),
                               full_message(e));
        }
      }
      ++result.succeeded;
    } catch (const std::exception& e) {
      // Any throw above, validation included, records this source in failed and moves on to the
      // next file.
      result.failed.push_back({source, message_of(e)});
    }
  }
  return result;
}

std::vector<std::int64_t> ingest_clashes(const std::string& dest,
                                         const std::vector<std::string>& target_names) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < target_names.size(); ++i) {
    struct stat st {};
    // Each name is joined unvalidated to dest and stat'ed with links followed; its index is listed
    // whenever anything, file or folder, exists there.
    if (::stat((fs::path(dest) / target_names[i]).c_str(), &st) == 0) {
      out.push_back(static_cast<std::int64_t>(i));
    }
  }
  return out;
}

TransferResult rename_batch(db::DbPool& pool, const std::vector<std::string>& paths,
                            const std::vector<std::string>& target_names) {
  if (paths.size() != target_names.size()) {
    throw Error(fmt::format("rename_batch: sources ({}) and target_names ({}) length mismatch",
                            paths.size(), target_names.size()));
  }
  TransferResult result;
  result.total = static_cast<std::int64_t>(paths.size());
  if (!paths.empty()) {
    // The batch's folder is taken from the first path alone.
    if (auto parent = parent_of(paths.front())) result.destination_folder = parent->string();
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& source = paths[i];
    const std::string& name = target_names[i];
    try {
      const TargetName checked = validate_target_name(name);
      if (!checked.error.empty()) throw Error(checked.error);
      const auto parent_folder = parent_of(source);
      if (!parent_folder) throw Error("source has no parent directory");
      const fs::path& parent = *parent_folder;
      // A name equal to the source's file name counts as succeeded, with no rename and no rating
      // carry-over.
      if (fs::path(source).filename().string() == name) {
        ++result.succeeded;
        continue;
      }
      std::string joined;
      // The validated parts are rejoined with "/" below the source's folder, and the free name is
      // sought in the folder that joined path names.
      for (const auto& part : checked.parts) joined += (joined.empty() ? "" : "/") + part;
      const fs::path wanted = parent / joined;
      auto [target, renamed] = unique_destination_path(wanted.parent_path(), checked.parts.back());
      if (renamed) ++result.renamed;
      const Placed placed = rename_file(source, target, checked.parts.back());
      if (placed.renamed && !renamed) ++result.renamed;
      try {
        carry_over_rating(pool, false, source, placed.path.string());
      } catch (const std::exception&) {
        // The new name has a rating of its own: both rows stay.
      }
      ++result.succeeded;
    } catch (const std::exception& e) {
      result.failed.push_back({source, message_of(e)});
    }
  }
  return result;
}

ipc::Json to_json(const TrashResult& r) {
  ipc::Json outcomes = ipc::Json::array();
  for (const auto& o : r.outcomes) {
    outcomes.push_back({{"source_path", o.source_path},
                        {"ok", o.ok},
                        {"error", o.error ? ipc::Json(*o.error) : ipc::Json(nullptr)}});
  }
  return {{"total", r.total},
          {"succeeded", r.succeeded},
          {"failed", r.failed},
          {"outcomes", std::move(outcomes)}};
}

TrashResult trash_files(const std::vector<std::string>& paths) {
  TrashResult result;
  result.total = static_cast<std::int64_t>(paths.size());
  for (const std::string& path : paths) {
    // Looked up before the photo goes: "<stem>.xmp", then "<file name>.xmp".
    std::vector<fs::path> sidecars;
    // Only raw photos have sidecars looked up. For "d/p.ext", both "d/p.xmp" and "d/p.ext.xmp" are
    // stat'ed with links followed, and each that is a regular file is kept.
    if (catalog::photo_kind_of(path) == catalog::PhotoKind::Raw) {
      const fs::path p(path);
      for (const fs::path& c : {p.parent_path() / (p.stem().string() + ".xmp"),
                                p.parent_path() / (p.filename().string() + ".xmp")}) {
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) sidecars.push_back(c);
      }
    }
    try {
      platform::move_to_trash(path);
    } catch (const std::exception& e) {
      // A photo that cannot be trashed keeps its sidecars where they are.
      result.outcomes.push_back({path, false, std::string(e.what())});
      ++result.failed;
      continue;
    }
    result.outcomes.push_back({path, true, std::nullopt});
    ++result.succeeded;
    for (const auto& sidecar : sidecars) {
      try {
        platform::move_to_trash(sidecar.string());
      } catch (const std::exception& e) {
        // A sidecar failure is only logged; the photo's outcome stays ok.
        commands_log()->warn("trash: sidecar {} failed: {}", sidecar.string(), full_message(e));
      }
    }
  }
  return result;
}

}  // namespace tessary::jobs
