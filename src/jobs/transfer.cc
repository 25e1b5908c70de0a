/*
 * Places files in a destination folder without ever replacing an existing file, and reports the
 * outcome of each file through transfer_files. A new file is written to a hidden TempFile in the
 * target's own folder and then put in place by a no-replace rename, or by a link where the flag is
 * not supported. When the name is taken, it moves on to the next free name from
 * unique_destination_path. Moves try a rename first and copy only across drives. transfer_files
 * handles one source at a time: it picks the name, may re-encode JPEGs through shape_jpeg, falls
 * back to a byte copy, and carries the rating row over.
 */
#include "jobs/transfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "jobs/crops.h"
#include "jobs/jpeg_shaping.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tessary::jobs {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("tessary_desktop_lib::processing::transfer");
  return l;
}

[[noreturn]] void throw_os(int err) {
  throw Error(os_error_text(err));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now, so a failing close (a delayed write error) is seen.
  int close_now() {
    const int r = ::close(fd_);
    // Cleared whatever close returned, so the destructor never closes the same number a second
    // time.
    fd_ = -1;
    return r;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A new hidden file in the destination folder, removed again unless placed.
class TempFile {
 public:
  TempFile(const fs::path& folder, mode_t mode) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      path_ = folder / fmt::format(".tessary-{:08x}{:08x}.part", random(), random());
      // O_EXCL never opens a file that already exists, so a clash is retried with new random
      // values. After 101 names are all found taken, or on any other error, the system's text is
      // thrown.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = std::make_unique<Fd>(fd);
        return;
      }
      if (errno != EEXIST || attempt >= 100) throw_os(errno);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!placed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_->get(); }
  const fs::path& path() const { return path_; }

  // Closes the file, flushed to the drive first when `durable`; throws the system's text.
  void finish(bool durable) {
    // fsync runs before close, so the data is on the drive before the name appears.
    if (durable && ::fsync(fd_->get()) != 0) throw_os(errno);
    if (fd_->close_now() != 0) throw_os(errno);
  }

  // Puts the finished file in place at `target` without replacing anything.
  Placed place(fs::path target, const std::string& name, OnClash clash, bool durable) {
    Placed placed{std::move(target), false};
    const fs::path folder = placed.path.parent_path();
    for (;;) {
      int err = 0;
      // RENAME_NOREPLACE fails with EEXIST instead of replacing, so a file created after
      // unique_destination_path checked the name is not overwritten.
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, placed.path.c_str(), RENAME_NOREPLACE) !=
          0) {
        err = errno;
        if (err == EINVAL) {
          // The file system does not know the flag: link() refuses to replace too.
          err = ::link(path_.c_str(), placed.path.c_str()) == 0 ? 0 : errno;
          if (err == 0) ::unlink(path_.c_str());
        }
      }
      if (err == 0) break;
      if (err != EEXIST || clash == OnClash::Fail) {
        if (err == EEXIST) throw Error(fmt::format("{} already exists", placed.path.string()));
        throw_os(err);
      }
      // With NextFreeName, a taken name moves to the next free suffixed name, the loop tries
      // again, and the result is marked renamed.
      placed.path = unique_destination_path(folder, name).first;
      placed.renamed = true;
    }
    // Set before the folder sync, so if the sync throws, the placed file is kept rather than
    // unlinked by the destructor.
    placed_ = true;
    if (durable) sync_folder(folder);
    return placed;
  }

  static void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) throw_os(errno);
  }

 private:
  fs::path path_;
  std::unique_ptr<Fd> fd_;
  bool placed_ = false;
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies exactly `size` bytes from the start of `in` to `out`: copy_file_range, or read
// and write where the kernel cannot do it between these two files.
void copy_contents(int in, int out, off_t size, const fs::path& source) {
  off_t done = 0;
  bool kernel_copy = true;
  std::vector<char> buffer;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - done, off_t{1} << 30));
    ssize_t n;
    if (kernel_copy) {
      // Null offsets use and advance each file's own position, so after a fallback the read/write
      // path resumes at the byte where the kernel copy stopped.
      n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      // These errors mean the kernel cannot copy between these two files. The switch lasts for the
      // rest of this file, and continue retries the same chunk with read and write.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                    errno == ETXTBSY)) {
        kernel_copy = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::read(in, buffer.data(), std::min(want, buffer.size()));
      if (n > 0) write_all(out, buffer.data(), static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    // Getting zero bytes before `size` means the source is now shorter than its fstat size, and
    // the copy fails rather than leaving a short file.
    if (n == 0) {
      throw Error(fmt::format("{} ended after {} of {} bytes", source.string(), done, size));
    }
    done += n;
  }
}

bool is_jpeg_name(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (std::string_view ext : {".jpg", ".jpeg", ".jpe"}) {
    if (lower.size() >= ext.size() &&
        lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return true;
  }
  return false;
}

// The last normal component of a path: none for "", "/", "..", "a/..", ".".
std::optional<std::string> last_name(const std::string& path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(start, end - start);
    // Empty parts from repeated or trailing slashes, and "." parts, are skipped: "a/b/" gives "b"
    // and "a/./" gives "a".
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only the last kept part is checked for "..", so "x/.." gives none while "../a" gives "a".
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

ipc::Json to_json(const TransferResult& r) {
  ipc::Json failed = ipc::Json::array();
  for (const auto& f : r.failed) failed.push_back({{"source", f.source}, {"error", f.error}});
  return {{"total", r.total},
          {"succeeded", r.succeeded},
          {"failed", std::move(failed)},
          {"renamed", r.renamed},
          {"destination_folder", r.destination_folder}};
}

std::string message_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Bijective base 26: 1 gives "A", 26 gives "Z", 27 gives "AA" and 0 gives "". Tracing 27: 26 % 26
// = 0 gives "A", 26 / 26 = 1, then 0 % 26 gives another "A".
std::string suffix_letters(int i) {
  std::string out;
  while (i > 0) {
    --i;
    out.insert(out.begin(), static_cast<char>('A' + i % 26));
    i /= 26;
  }
  return out;
}

std::pair<fs::path, bool> unique_destination_path(const fs::path& folder, const std::string& name) {
  struct stat st {};
  fs::path candidate = folder / name;
  // Any stat failure, not only a missing file, counts as free. The bool is false when the given
  // name itself is used.
  if (::stat(candidate.c_str(), &st) != 0) return {candidate, false};
  std::string stem = name, ext;
  // The suffix goes before the last dot, so "IMG_1.jpg" becomes "IMG_1A.jpg", then "IMG_1B.jpg". A
  // name without a dot gets the suffix at the end.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 1; i <= 999; ++i) {
    candidate = folder / (stem + suffix_letters(i) + ext);
    if (::stat(candidate.c_str(), &st) != 0) return {candidate, true};
  }
  throw Error(fmt::format("no free file name for {} in {}", name, folder.string()));
}

Placed copy_new_file(const fs::path& source, const fs::path& target, const std::string& name,
                     OnClash clash, bool durable) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_os(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_os(errno);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR);
  // The temporary file sits in the target's own folder, so the final rename stays on one file
  // system. Mode 0600 keeps it private until fchmod.
  TempFile temp(target.parent_path().empty() ? fs::path(".") : target.parent_path(), 0600);
  copy_contents(in.get(), temp.fd(), st.st_size, source);
  if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) throw_os(errno);
  temp.finish(durable);
  return temp.place(target, name, clash, durable);
}

Placed write_new_file(const std::string& bytes, const fs::path& target, const std::string& name) {
  TempFile temp(target.parent_path().empty() ? fs::path(".") : target.parent_path(), 0666);
  write_all(temp.fd(), bytes.data(), bytes.size());
  temp.finish(false);
  return temp.place(target, name, OnClash::NextFreeName, false);
}

namespace {

// Renames without replacing, moving on to the next free name when taken; 0 or the error.
int rename_no_replace(const fs::path& source, Placed& placed, const std::string& name) {
  for (;;) {
    int err = 0;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, placed.path.c_str(), RENAME_NOREPLACE) !=
        0) {
      err = errno;
      if (err == EINVAL) {
        // Links, then unlinks the source. If the source cannot be removed, the new link is undone
        // so the file is not left under two names, and that error is returned.
        err = ::link(source.c_str(), placed.path.c_str()) == 0 ? 0 : errno;
        if (err == 0 && ::unlink(source.c_str()) != 0) {
          err = errno;
          ::unlink(placed.path.c_str());
        }
      }
    }
    if (err != EEXIST) return err;
    placed.path = unique_destination_path(placed.path.parent_path(), name).first;
    placed.renamed = true;
  }
}

}  // namespace

Placed rename_file(const fs::path& source, const fs::path& target, const std::string& name) {
  Placed placed{target, false};
  if (const int err = rename_no_replace(source, placed, name); err != 0) throw_os(err);
  return placed;
}

Placed move_file(const fs::path& source, const fs::path& target, const std::string& name) {
  Placed placed{target, false};
  const int err = rename_no_replace(source, placed, name);
  if (err == 0) return placed;
  if (err != EXDEV) throw_os(err);
  // Another drive: the source goes only once its copy is complete and flushed.
  placed = copy_new_file(source, target, name, OnClash::NextFreeName, /*durable=*/true);
  if (::unlink(source.c_str()) != 0) throw_os(errno);
  return placed;
}

void carry_over_rating(db::DbPool& pool, bool copied, const std::string& source,
                       const std::string& destination) {
  auto w = pool.writer();
  // A copy inserts a new row for the destination from the source's row, and OR IGNORE leaves an
  // existing destination row alone. A move renames the source's row instead. A source with no
  // rating row changes nothing either way.
  SQLite::Statement st(
      *w, copied ? "INSERT OR IGNORE INTO photo_ratings (file_path, rating, color_label, "
                   "updated_at) SELECT ?1, rating, color_label, CURRENT_TIMESTAMP FROM "
                   "photo_ratings WHERE file_path = ?2"
                 : "UPDATE photo_ratings SET file_path = ?1, updated_at = CURRENT_TIMESTAMP "
                   "WHERE file_path = ?2");
  st.bind(1, destination);
  st.bind(2, source);
  st.exec();
}

TargetName validate_target_name(const std::string& name) {
  TargetName out;
  const auto unsafe = [&] {
    out.parts.clear();
    out.error = fmt::format("unsafe path in target name: {}", name);
    return out;
  };
  if (name.find('\0') != std::string::npos) return unsafe();
  if (!name.empty() && name.front() == '/') return unsafe();
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto end = slash == std::string::npos ? name.size() : slash;
    const std::string part = name.substr(start, end - start);
    // Any ".." part rejects the whole name, while empty and "." parts are dropped: "a//./b" gives
    // parts {a, b}, and "a/../b" is unsafe.
    if (part == "..") return unsafe();
    if (!part.empty() && part != ".") out.parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.parts.empty()) out.error = fmt::format("empty target name: {}", name);
  return out;
}

std::optional<fs::path> find_sidecar(const fs::path& photo) {
  const fs::path folder = photo.parent_path();
  for (const fs::path& candidate :
       {folder / (photo.stem().string() + ".xmp"), folder / (photo.filename().string() + ".xmp")}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

void copy_xmp_into_file(const fs::path& exiftool, const std::string& sidecar,
                        const std::string& file, bool overwrite) {
  std::vector<std::string> argv = {exiftool.string(), "-overwrite_original"};
  if (overwrite) {
    argv.emplace_back("-xmp:all=");
    argv.emplace_back("-iptc:all=");
  }
  for (const std::string& a :
       {std::string("-tagsFromFile"), sidecar, std::string("-all:all"), std::string("--"), file}) {
    argv.push_back(a);
  }
  platform::ProcessOptions opts;
  opts.search_path = false;
  platform::ProcessResult r;
  try {
    r = platform::run_process(argv, opts);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("spawning exiftool for tagsFromFile {} -> {}", sidecar, file), e);
  }
  if (r.exit_code != 0) {
    std::string err = r.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    throw Error(fmt::format("exiftool tagsFromFile failed: {}", err));
  }
}

int transfer_quality(std::optional<int> requested) {
  // No value, or 0, means 92; other values are clamped: 40 gives 60, 75 stays 75 and 120 gives
  // 100.
  if (!requested || *requested == 0) return 92;
  return std::clamp(*requested, 60, 100);
}

TransferResult transfer_files(db::DbPool& pool, const TransferOptions& o) {
  TransferResult result;
  result.total = static_cast<std::int64_t>(o.paths.size());
  result.destination_folder = o.dest;
  const int quality = transfer_quality(o.jpeg_quality);
  std::error_code ec;
  // The folder and its parents are created first. If that fails, the whole call throws before any
  // source is tried.
  fs::create_directories(o.dest, ec);
  if (ec) throw Error(os_error_text(ec.value()));
  const fs::path dest(o.dest);

  for (const std::string& source : o.paths) {
    const auto name = last_name(source);
    if (!name) {
      result.failed.push_back({source, "could not extract file name"});
      continue;
    }
    try {
      // The name is chosen before the file is written. If placing then finds it taken,
      // placed.renamed reports the later choice.
      auto [target, renamed] = unique_destination_path(dest, *name);
      if (renamed) ++result.renamed;
      std::optional<PhotoCrop> crop;
      if (o.apply_crops && !o.move) {
        crop = crop_for_path(pool, source);
        // A crop that changes nothing is dropped so it does not force a re-encode. Crops are
        // looked up only for copies; a move keeps the file as it is.
        if (crop && crop_is_identity(*crop)) crop.reset();
      }
      Placed placed;
      if (o.move) {
        placed = move_file(source, target, *name);
      } else {
        // Re-encoding is needed for a size cap, a crop, or an explicit non-zero quality; with none
        // of these the file is copied byte for byte.
        const bool reencode =
            o.max_long_edge > 0 || crop.has_value() || (o.jpeg_quality && *o.jpeg_quality != 0);
        bool done = false;
        if (reencode && is_jpeg_name(source)) {
          try {
            ShapeOptions shape;
            shape.crop = crop;
            shape.max_long_edge =
                static_cast<int>(std::clamp<std::int64_t>(o.max_long_edge, 0, 1 << 30));
            shape.quality = quality;
            const std::string bytes = shape_jpeg(source, shape);
            try {
              placed = write_new_file(bytes, target, *name);
            } catch (const std::exception& e) {
              throw Error::wrap(fmt::format("creating {}", target.string()), e);
            }
            done = true;
          } catch (const std::exception& e) {
            // Any exception from shaping or writing is only logged; done stays false, and the byte
            // copy below runs instead.
            logger()->warn("transfer transform failed for {}: {}, falling back to byte-copy",
                           source, full_message(e));
          }
        }
        if (!done) placed = copy_new_file(source, target, *name);
      }
      // Counted again only when the first pick was free and the name was taken during placing, so
      // no file counts twice.
      if (placed.renamed && !renamed) ++result.renamed;
      try {
        carry_over_rating(pool, !o.move, source, placed.path.string());
      } catch (const std::exception&) {
        // The destination keeps a rating of its own: both rows stay as they are.
      }
      // Reached only once the file is placed. Any exception above goes into failed with its
      // message, and the loop goes on with the next source.
      ++result.succeeded;
    } catch (const std::exception& e) {
      result.failed.push_back({source, message_of(e)});
    }
  }
  return result;
}

}  // namespace tessary::jobs
