#include "delivery/zip_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "catalog/atomic_file.h"
#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "exif/source_metadata.h"
#include "jobs/jpeg_shaping.h"
#include "platform/temp_dir.h"

namespace tessary::delivery {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::zip_export");
  return l;
}

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kEntryMode = 0100644;  // a regular file, rw-r--r--
constexpr zip_uint16_t kDosTime = 0;           // 00:00:00
constexpr zip_uint16_t kDosDate = 0x0021;      // 1980-01-01

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// One entry's bytes, read from its file only while libzip asks for them.
struct EntrySource {
  std::string path;   // the file read (a spooled re-encode for a cropped JPEG)
  std::string shown;  // the path named in messages
  std::uint64_t size = 0;
  std::uint64_t read = 0;
  int fd = -1;
  // The file is read 64 KiB at a time and handed to libzip in the smaller pieces it asks
  // for; the buffer exists only while the source is open.
  std::vector<char> buffer;
  std::size_t buffer_pos = 0;
  std::size_t buffer_len = 0;
  zip_int64_t index = -1;
  std::optional<std::size_t> outcome;  // the photo's outcome; none for a sidecar
  std::optional<std::size_t> sidecar;  // index into the sources of this photo's sidecar
  std::optional<std::string> failure;
  bool live = true;
  zip_error_t error{};
};

zip_int64_t read_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<EntrySource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN:
      s->read = 0;
      s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (s->fd < 0) {
        const int err = errno;
        s->failure = fmt::format("opening {}: {}", s->shown, os_error(err));
        zip_error_set(&s->error, ZIP_ER_OPEN, err);
        return -1;
      }
      s->buffer.resize(kReadChunk);
      s->buffer_pos = s->buffer_len = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->buffer_pos == s->buffer_len) {
        ssize_t n;
        do {
          n = ::read(s->fd, s->buffer.data(), s->buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          const int err = errno;
          s->failure = os_error(err);
          zip_error_set(&s->error, ZIP_ER_READ, err);
          return -1;
        }
        s->buffer_pos = 0;
        s->buffer_len = static_cast<std::size_t>(n);
        if (n == 0) return 0;
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<zip_uint64_t>(len, s->buffer_len - s->buffer_pos));
      std::memcpy(data, s->buffer.data() + s->buffer_pos, n);
      s->buffer_pos += n;
      s->read += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      std::vector<char>().swap(s->buffer);
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      std::vector<char>().swap(s->buffer);
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The file's size when it can be opened now; throws "opening {}" otherwise.
std::uint64_t check_readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw Error::wrap(fmt::format("opening {}", path), Error(os_error(err)));
  }
  struct stat st {};
  const int r = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (r != 0) throw Error::wrap(fmt::format("opening {}", path), Error(os_error(err)));
  if (S_ISDIR(st.st_mode)) {
    throw Error::wrap(fmt::format("opening {}", path), Error(os_error(EISDIR)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads the whole of a source's file into `buffer`, a piece at a time; the text its read
// during the close would fail with, or none. Opening and fstat are not enough: on a pulled
// card the file's metadata is still in memory, and only a read of a page that is not
// cached fails (EIO). What the failed close read already comes from the page cache, so a
// pulled card costs one quick pass.
std::optional<std::string> probe_source(const EntrySource& s, std::vector<char>& buffer) {
  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::format("opening {}: {}", s.shown, os_error(errno));
  std::optional<std::string> failure;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = os_error(errno);
    if (n <= 0) break;
  }
  ::close(fd);
  return failure;
}

// The entry name of a path: its final component with "\" and control characters made
// "_", so no extractor can read a folder or a terminal escape into it. None when the path
// has no ordinary final component or it is not UTF-8.
std::optional<std::string> entry_base_name(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  std::string out = name;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

bool lower_ends_with(std::string text, std::string_view tail) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_jpeg_name(const std::string& path) {
  return lower_ends_with(path, ".jpg") || lower_ends_with(path, ".jpeg") ||
         lower_ends_with(path, ".jpe");
}

std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The name libzip would take; false when it is already in the archive.
std::pair<std::string, bool> choose_entry_name(const std::string& name,
                                               std::unordered_set<std::string>& used) {
  if (used.insert(name).second) return {name, true};
  const auto [stem, ext] = split_ext(name);
  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = fmt::format("{}_{}{}", stem, n, ext);
    if (used.insert(candidate).second) return {candidate, true};
  }
  std::string dup = fmt::format("{}_dup{}", stem, ext);
  const bool fresh = used.insert(dup).second;
  return {dup, fresh};
}

void set_entry_attributes(zip_t* za, zip_int64_t index) {
  const auto i = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6);
  zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16);
  zip_file_set_dostime(za, i, kDosTime, kDosDate, 0);
}

// libzip creates nothing before the archive is closed, and then writes a temporary file
// "{output}.XXXXXX" beside the output that it renames into place. Creating (and removing)
// such a file now tells at the start whether the output's folder takes a new file, so an
// unwritable folder fails as "creating zip {}" before any photo is read, not at the end.
void check_output_creatable(const std::string& output) {
  auto fail = [&](int err) {
    throw Error::wrap(fmt::format("creating zip {}", output), Error(os_error(err)));
  };
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(EISDIR);
  std::string name = output + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail(errno);
  ::close(fd);
  ::unlink(name.c_str());
}

// The cropped JPEG's bytes with its source's metadata; throws "copying metadata".
std::string with_metadata(const ZipExportJob& job, const std::string& path, std::string bytes) {
  try {
    if (job.exiftool.empty()) {
      throw Error(job.exiftool_missing.empty() ? "no ExifTool program" : job.exiftool_missing);
    }
    return exif::with_source_metadata(job.exiftool, path, std::move(bytes));
  } catch (const std::exception& e) {
    throw Error::wrap("copying metadata", e);
  }
}

// The 22-byte end record of an archive without entries.
void write_empty_archive(const std::string& path) {
  std::string bytes = "PK\x05\x06";
  bytes.append(18, '\0');
  try {
    catalog::write_file_atomically(path, bytes);
  } catch (const std::exception& e) {
    throw Error::wrap("finalizing zip archive", e);
  }
}

struct ZipCloser {
  zip_t* za = nullptr;
  ~ZipCloser() {
    if (za) zip_discard(za);
  }
};

struct SpoolFiles {
  std::vector<std::string> paths;
  ~SpoolFiles() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
  }
};

std::atomic<std::uint64_t> g_spool_counter{0};

}  // namespace

ipc::Json to_json(const ZipExportSummary& s) {
  ipc::Json outcomes = ipc::Json::array();
  for (const auto& o : s.outcomes) outcomes.push_back(ftp::to_json(o));
  return ipc::Json{{"status", s.status},
                   {"success_count", s.success_count},
                   {"failure_count", s.failure_count},
                   {"total_bytes", s.total_bytes},
                   {"outcomes", std::move(outcomes)},
                   {"output_path", s.output_path}};
}

std::string unique_zip_entry_name(const std::string& name, std::unordered_set<std::string>& used) {
  return choose_entry_name(name, used).first;
}

ZipExportSummary run_zip_export(const ZipExportJob& job) {
  if (job.file_paths.empty()) throw Error("no files selected");
  const fs::path output(job.output_path);
  if (output.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) {
      throw Error::wrap(fmt::format("creating output directory {}", output.parent_path().string()),
                        Error(ec.message()));
    }
  }
  check_output_creatable(job.output_path);
  // Declared before the archive: discarding it still calls into the sources.
  std::vector<std::unique_ptr<EntrySource>> sources;
  int zerr = 0;
  ZipCloser archive;
  archive.za = zip_open(job.output_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!archive.za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    const std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw Error::wrap(fmt::format("creating zip {}", job.output_path), Error(why));
  }
  zip_t* za = archive.za;

  ZipExportSummary summary;
  summary.output_path = job.output_path;
  summary.outcomes.resize(job.file_paths.size());
  SpoolFiles spools;
  std::unordered_set<std::string> used;

  // Adds one entry read from `s`; throws "starting zip entry" over libzip's reason.
  auto add_entry = [&](std::unique_ptr<EntrySource> s, const std::string& entry) -> std::size_t {
    zip_error_init(&s->error);
    zip_source_t* src = zip_source_function(za, read_source, s.get());
    if (!src) throw Error::wrap("starting zip entry", Error(zip_strerror(za)));
    const zip_int64_t index = zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw Error::wrap("starting zip entry", Error(zip_strerror(za)));
    }
    set_entry_attributes(za, index);
    s->index = index;
    sources.push_back(std::move(s));
    return sources.size() - 1;
  };

  for (std::size_t i = 0; i < job.file_paths.size(); ++i) {
    const std::string& path = job.file_paths[i];
    auto& outcome = summary.outcomes[i];
    outcome.source_path = path;
    const auto base = entry_base_name(path);
    if (!base) {
      outcome.error = "could not extract file name";
      continue;
    }
    const auto [entry, fresh] = choose_entry_name(*base, used);
    try {
      if (!fresh) {
        throw Error::wrap("starting zip entry",
                          Error(fmt::format("duplicate entry name {}", entry)));
      }
      auto s = std::make_unique<EntrySource>();
      s->shown = path;
      s->outcome = i;
      const auto crop = job.crops.find(path);
      if (crop != job.crops.end() && !jobs::crop_is_identity(crop->second) && is_jpeg_name(path)) {
        jobs::ShapeOptions options;
        options.crop = crop->second;
        options.quality = 92;
        options.encode_context = "re-encoding cropped JPEG";
        // Spooled to disk so that only one re-encoded photo is in memory at a time.
        std::string bytes = jobs::shape_jpeg(path, options);
        if (job.embed_metadata) bytes = with_metadata(job, path, std::move(bytes));
        const fs::path spool = platform::private_temp_dir() /
                               fmt::format("zip-spool-{}.jpg", g_spool_counter.fetch_add(1));
        catalog::write_file_atomically(spool, bytes);
        spools.paths.push_back(spool.string());
        s->path = spool.string();
        s->size = bytes.size();
      } else {
        s->path = path;
        s->size = check_readable(path);
      }
      const std::size_t photo = add_entry(std::move(s), entry);
      outcome.ok = true;

      if (job.embed_metadata && catalog::photo_kind_of(path) == catalog::PhotoKind::Raw) {
        const fs::path p(path);
        std::optional<fs::path> xmp;
        for (const auto& candidate : {p.parent_path() / (p.stem().string() + ".xmp"),
                                      p.parent_path() / (p.filename().string() + ".xmp")}) {
          std::error_code ec;
          if (fs::exists(candidate, ec)) {
            xmp = candidate;
            break;
          }
        }
        const std::string side_entry = split_ext(entry).first + ".xmp";
        if (xmp && used.insert(side_entry).second) {
          try {
            auto side = std::make_unique<EntrySource>();
            side->path = xmp->string();
            side->shown = side->path;
            side->size = check_readable(side->path);
            sources[photo]->sidecar = add_entry(std::move(side), side_entry);
          } catch (const std::exception& e) {
            logger()->warn("zip-export: sidecar {} failed: {}", xmp->string(), full_message(e));
          }
        }
      }
    } catch (const std::exception& e) {
      outcome.ok = false;
      outcome.error = full_message(e);
    }
  }

  // libzip reads every source while it closes. A source that fails there (a card pulled
  // mid-export) becomes its file's outcome; its entries are dropped and the close is tried
  // again, since a failed close leaves the archive as it was.
  for (;;) {
    const bool any =
        std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s->live; });
    if (!any) {
      write_empty_archive(job.output_path);
      break;
    }
    if (zip_close(za) == 0) {
      archive.za = nullptr;
      break;
    }
    bool dropped = false;
    auto drop = [&](EntrySource& s) {
      if (!s.live) return;
      s.live = false;
      zip_delete(za, static_cast<zip_uint64_t>(s.index));
      dropped = true;
    };
    // Takes every source that failed out of the archive: a photo fails its outcome and takes
    // its sidecar along; a sidecar alone is only logged.
    auto drop_failed = [&] {
      for (auto& s : sources) {
        if (!s->live || !s->failure) continue;
        if (s->outcome) {
          auto& o = summary.outcomes[*s->outcome];
          o.ok = false;
          o.error = fmt::format("reading source: {}", *s->failure);
          drop(*s);
          if (s->sidecar) drop(*sources[*s->sidecar]);
        } else {
          logger()->warn("zip-export: sidecar {} failed: reading source: {}", s->shown,
                         *s->failure);
          drop(*s);
        }
      }
    };
    drop_failed();
    if (!dropped) {
      throw Error::wrap("finalizing zip archive", Error(zip_strerror(za)));
    }
    // Whatever failed one source may have taken the others with it (a pulled card): read
    // them all again, so that the next close meets none of them.
    std::vector<char> buffer(1 << 20);
    for (auto& s : sources) {
      if (!s->live) continue;
      zip_error_fini(&s->error);
      zip_error_init(&s->error);
      s->failure = probe_source(*s, buffer);
    }
    drop_failed();
  }

  for (const auto& s : sources) {
    if (!s->outcome || !s->live) continue;
    summary.outcomes[*s->outcome].bytes = s->read;
  }
  for (const auto& o : summary.outcomes) {
    if (o.ok) {
      ++summary.success_count;
      summary.total_bytes += static_cast<std::int64_t>(o.bytes);
    } else {
      ++summary.failure_count;
    }
  }
  summary.status = summary.failure_count == 0   ? "success"
                   : summary.success_count == 0 ? "failed"
                                                : "partial";
  return summary;
}

}  // namespace tessary::delivery
