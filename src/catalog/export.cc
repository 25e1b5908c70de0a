/*
 * Exports catalogued assets to a folder and provides the copy and tag-writing helpers the export
 * uses. export_assets reads the volume rows once and passes them to mark_online_now. Then, for
 * each asset, it either copies the database's preview as "<first instance name>_preview.jpg" and
 * writes the asset's tags into it with ExifTool, or copies every instance whose drive row is
 * online and mounted. Copies go through copy_unique, which opens the source first, claims a target
 * with O_EXCL and removes a partial target on failure. Per-file failures become skip counts or
 * messages capped at kExportMessageCap instead of ending the export.
 */
#include "catalog/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/asset_detail.h"
#include "catalog/online_drives.h"
#include "catalog/rows.h"
#include "catalog/volume_identities.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/no_rows.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "platform/process.h"

namespace tessary::catalog {
namespace {

namespace fs = std::filesystem;

constexpr auto kExifToolTimeout = std::chrono::minutes(5);

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Moving sets the source to -1, so only one Fd closes the descriptor; open_source relies on this
  // to return it.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The source, opened before any target is created so that a missing source leaves no
// trace. Throws tessary::Error with the system's error text.
Fd open_source(const fs::path& source) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw Error(std::strerror(errno));
  return in;
}

// Copies the bytes of `in` into `out`; false with errno set on failure.
bool copy_into(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // write may take fewer bytes than asked, so the loop resumes at done until the whole chunk is
    // written.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

// The file into which `copy_into` wrote, removed unless kept.
struct PartialFile {
  fs::path path;
  bool keep = false;
  ~PartialFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

void copy_to_new_file(const Fd& source, const fs::path& target, int fd) {
  // Declared before out, so when an error escapes, out closes the descriptor before partial
  // unlinks the file.
  PartialFile partial{target};
  Fd out{fd};
  if (!copy_into(source.fd, out.fd)) throw Error(std::strerror(errno));
  // The descriptor is detached before close so Fd's destructor does not close it a second time,
  // and close's result is checked because close can report a write error.
  const int fd_to_close = out.fd;
  out.fd = -1;
  if (::close(fd_to_close) != 0) throw Error(std::strerror(errno));
  partial.keep = true;
}

std::string base_name(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

void add_message(ExportAssetsResult& r, std::string message) {
  if (r.errors.size() < kExportMessageCap) r.errors.push_back(std::move(message));
}

std::optional<std::string> render_utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Years outside 0–9999 are refused, so %Y fits the four-digit year of the "YYYY:MM:DD HH:MM:SS"
  // layout.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm) == 0) return std::nullopt;
  return std::string(buf);
}

void export_preview(AppState& app, std::int64_t asset_id, const fs::path& dest,
                    ExportAssetsResult& result) {
  std::optional<std::string> preview;
  std::optional<std::string> filename;
  {
    auto conn = app.db->writer();
    // The writer connection is held only inside this block and is released before the copy and the
    // ExifTool run.
    preview = derivative_path_for_asset(*conn, asset_id, "preview");
    if (preview) {
      try {
        SQLite::Statement q(*conn,
                            "SELECT filename FROM cat_file_instances WHERE asset_id = ?1 "
                            "ORDER BY id LIMIT 1");
        q.bind(1, asset_id);
        if (q.executeStep()) filename = db::column_text(q, 0);
      } catch (const std::exception&) {
        // The copy is still made, under a neutral name.
      }
    }
  }
  if (!preview) {
    ++result.assets_skipped;
    return;
  }
  // "IMG_01.CR2" gives "IMG_01_preview.jpg"; with no instance row the name is "photo_preview.jpg".
  const std::string base = filename ? base_name(*filename) : "photo";
  const std::string name = base + "_preview.jpg";
  fs::path written;
  try {
    written = copy_unique(*preview, dest, name);
  } catch (const std::exception& e) {
    add_message(result, fmt::format("{}: {}", name, e.what()));
    ++result.assets_skipped;
    return;
  }
  try {
    // A tag-writing failure is reported, but the copy stays and is still counted as exported.
    embed_asset_metadata(app, asset_id, written.string());
  } catch (const std::exception& e) {
    add_message(result, fmt::format("{} metadata: {}", name, e.what()));
  }
  ++result.files_exported;
}

void export_originals(AppState& app, std::int64_t asset_id, const std::vector<VolumeRow>& drives,
                      const fs::path& dest, ExportAssetsResult& result) {
  std::vector<InstanceRow> instances;
  {
    auto conn = app.db->writer();
    instances = read_asset_instances(*conn, asset_id);
  }
  bool copied = false;
  for (const auto& i : instances) {
    const VolumeRow* drive = nullptr;
    for (const auto& d : drives) {
      if (d.id == i.volume_id) drive = &d;
    }
    // Instances whose drive is unknown, offline or has no mount path, or whose file is missing,
    // are passed over without a message.
    if (drive == nullptr || !drive->is_online || !drive->mount_path) continue;
    const fs::path source = instance_absolute_path(*drive->mount_path, i.rel_path);
    if (!exists_following_links(source)) continue;
    try {
      copy_unique(source, dest, i.filename);
      ++result.files_exported;
      copied = true;
    } catch (const std::exception& e) {
      add_message(result, fmt::format("{}: {}", i.filename, e.what()));
    }
  }
  // An asset is counted as skipped only when none of its instances was copied; a failed copy next
  // to a successful one is just a message.
  if (!copied) ++result.assets_skipped;
}

}  // namespace

fs::path copy_unique(const fs::path& source, const fs::path& folder, const std::string& file_name) {
  std::string stem = file_name, ext;
  // dot != 0 keeps a leading-dot name whole: ".hidden" has no extension, so its second copy is
  // ".hidden 2", while "a.b.jpg" splits into "a.b" and ".jpg".
  if (const auto dot = file_name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = file_name.substr(0, dot);
    ext = file_name.substr(dot);
  }
  const Fd in = open_source(source);
  fs::path candidate = folder / file_name;
  for (std::uint64_t n = 2;; ++n) {
    // O_EXCL: the name is taken only if nothing, not even a dangling link, holds it.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      copy_to_new_file(in, candidate, fd);
      return candidate;
    }
    // Only EEXIST moves on to the next name, as in "x.jpg", then "x 2.jpg", then "x 3.jpg".
    if (errno != EEXIST) throw Error(std::strerror(errno));
    candidate = folder / fmt::format("{} {}{}", stem, n, ext);
  }
}

void copy_replacing(const fs::path& source, const fs::path& dest) {
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  const Fd in = open_source(source);
  // A fresh name beside the target, created like any new file (mode 0666 less the umask).
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    // A random 32-bit value in hex, as in ".a.jpg.1f3a0c2e.part", makes a name clash unlikely; up
    // to 100 clashes are retried.
    const fs::path temp = dir / fmt::format(".{}.{:08x}.part", dest.filename().string(), random());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw Error(std::strerror(errno));
    }
    // copy_to_new_file's own guard removes the temp file if the copy fails; this guard removes it
    // if the rename fails.
    PartialFile partial{temp};
    copy_to_new_file(in, temp, fd);
    // rename replaces dest in one step, but only within one file system, which is why the temp
    // file is placed beside dest.
    if (::rename(temp.c_str(), dest.c_str()) != 0) throw Error(std::strerror(errno));
    partial.keep = true;
    return;
  }
}

AssetTags read_asset_tags(AppState& app, std::int64_t asset_id) {
  try {
    return app.db->read([&](SQLite::Database& conn) {
      SQLite::Statement q(conn,
                          "SELECT people, keywords, capture_at FROM cat_assets WHERE id = ?1");
      q.bind(1, asset_id);
      // A missing asset becomes the no-rows text, wrapped below as "asset <id>: …" like any
      // database error.
      if (!q.executeStep()) throw Error(std::string(db::kNoRows));
      return AssetTags{db::column_opt_text(q, 0), db::column_opt_text(q, 1),
                       db::column_opt_i64(q, 2)};
    });
  } catch (const std::exception& e) {
    throw Error(fmt::format("asset {}: {}", asset_id, e.what()));
  }
}

std::vector<std::string> stored_list(const std::optional<std::string>& text) {
  if (!text) return {};
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an array and so
  // gives an empty list; a single non-string element also empties the whole list.
  const auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> embed_arguments(const std::vector<std::string>& people,
                                         const std::vector<std::string>& keywords,
                                         std::optional<std::int64_t> capture_at,
                                         const std::string& path) {
  if (people.empty() && keywords.empty() && !capture_at) return {};
  std::vector<std::string> args{"-overwrite_original", "-q", "-codedcharacterset=utf8"};
  auto add_value = [&](std::string_view tag, const std::string& v) {
    // "-TAG-=v" followed by "-TAG+=v" deletes v if present and adds it once, e.g.
    // "-XMP-dc:Subject-=beach" then "-XMP-dc:Subject+=beach".
    args.push_back(fmt::format("-{}-={}", tag, v));
    args.push_back(fmt::format("-{}+={}", tag, v));
  };
  for (const auto& p : people) add_value("XMP-iptcExt:PersonInImage", p);
  for (const auto& k : keywords) {
    add_value("XMP-dc:Subject", k);
    add_value("IPTC:Keywords", k);
  }
  if (capture_at) {
    // A capture time that cannot be rendered is left out, while the list values are still written.
    if (auto when = render_utc(*capture_at)) args.push_back("-DateTimeOriginal=" + *when);
  }
  // "--" ends the options, so a path that begins with "-" is taken as a file name.
  args.push_back("--");
  args.push_back(path);
  return args;
}

void embed_asset_metadata(AppState& app, std::int64_t asset_id, const std::string& path) {
  const AssetTags tags = read_asset_tags(app, asset_id);
  const auto args =
      embed_arguments(stored_list(tags.people), stored_list(tags.keywords), tags.capture_at, path);
  if (args.empty()) return;
  std::vector<std::string> argv{exif::exiftool_path(app.resources).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessResult r;
  try {
    platform::ProcessOptions options;
    options.search_path = false;
    r = platform::run_process(argv, options, {}, kExifToolTimeout);
  } catch (const std::exception& e) {
    throw Error::wrap("running exiftool", e);
  }
  if (!r.success()) {
    const std::string err = utf8::lossy(r.err);
    throw Error(fmt::format("exiftool: {}", utf8::trim(err)));
  }
}

ExportAssetsResult export_assets(AppState& app, const std::vector<std::int64_t>& asset_ids,
                                 const std::string& dest_dir, ExportKind kind) {
  const fs::path dest(dest_dir);
  try {
    fs::create_directories(dest);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("creating {}", dest_dir), e);
  }
  std::vector<VolumeRow> drives;
  {
    auto conn = app.db->writer();
    drives = read_volume_rows(*conn);
  }
  mark_online_now(app, drives);

  ExportAssetsResult result;
  for (const std::int64_t id : asset_ids) {
    // Any kind other than kPreview exports the originals.
    if (kind == ExportKind::kPreview) {
      export_preview(app, id, dest, result);
    } else {
      export_originals(app, id, drives, dest, result);
    }
  }
  return result;
}

nlohmann::ordered_json to_json(const ExportAssetsResult& r) {
  return nlohmann::ordered_json{{"files_exported", r.files_exported},
                                {"assets_skipped", r.assets_skipped},
                                {"errors", r.errors}};
}

}  // namespace tessary::catalog
