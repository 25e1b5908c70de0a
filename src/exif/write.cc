#include "exif/write.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "catalog/photo_kind.h"
#include "core/utf8.h"
#include "exif/tag_name.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;

// What a written file can hold.
enum class Container { Everything, NoIptc, XmpOnly };

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

Container container_of(std::string_view path, catalog::PhotoKind kind) {
  if (kind == catalog::PhotoKind::Raw) return Container::XmpOnly;
  auto ext = lower_text(extension_of(path));
  if (ext == "webp" || ext == "heic" || ext == "heif") return Container::NoIptc;
  return Container::Everything;
}

bool is_exif_group(std::string_view group) {
  auto g = lower_text(group);
  return g == "exif" || g == "ifd0" || g == "ifd1" || g == "exififd" || g == "gps" ||
         g == "interopifd" || g == "globparamifd" || g.starts_with("subifd");
}

bool is_iptc_group(std::string_view group) {
  return lower_text(group) == "iptc";
}

// The tag to send for `tag` (a checked name) into `container`, or none when the file
// cannot hold it.
std::optional<std::string> tag_for(const std::string& tag, Container container) {
  if (container == Container::Everything) return tag;
  auto colon = tag.rfind(':');
  if (colon == std::string::npos) return tag;  // ExifTool picks a group the file holds
  std::string_view groups(tag.data(), colon);
  auto name = lower_text(std::string_view(tag).substr(colon + 1));
  bool iptc = false, exif = false;
  size_t start = 0;
  for (;;) {
    auto end = groups.find(':', start);
    auto g = groups.substr(start, end == std::string_view::npos ? groups.npos : end - start);
    iptc = iptc || is_iptc_group(g);
    exif = exif || is_exif_group(g);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (iptc) {
    if (name == "keywords") return "XMP-dc:Subject";
    if (name == "caption-abstract") return "XMP-dc:Description";
    return std::nullopt;
  }
  if (exif && container == Container::XmpOnly) {
    if (name == "usercomment") return "XMP-exif:UserComment";
    return std::nullopt;
  }
  return tag;
}

// A process-wide lock per written file.
class FileLock {
 public:
  explicit FileLock(std::string key) : key_(std::move(key)) {
    std::mutex* m;
    {
      std::lock_guard lock(table_mu());
      auto& e = table()[key_];
      if (!e.mu) e.mu = std::make_unique<std::mutex>();
      ++e.users;
      m = e.mu.get();
    }
    m->lock();
    mu_ = m;
  }
  ~FileLock() {
    mu_->unlock();
    std::lock_guard lock(table_mu());
    auto it = table().find(key_);
    if (--it->second.users == 0) table().erase(it);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Entry {
    std::unique_ptr<std::mutex> mu;
    int users = 0;
  };
  static std::mutex& table_mu() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
  }
  std::string key_;
  std::mutex* mu_ = nullptr;
};

// `from` moved to `to` unless `to` exists. False with errno EEXIST when it does.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

const std::vector<std::string>& write_options() {
  static const std::vector<std::string> o{
      "-overwrite_original", "-codedcharacterset=utf8", "-charset", "filename=utf8", "-sep", ", "};
  return o;
}

// The result of one ExifTool run on `file`. A zero status still fails when ExifTool
// refused an assignment: a tag it does not know, a value it cannot convert. It says so
// in a warning without the file's name ("Warning: Not a floating point number for
// XMP-xmp:Rating"), writes the other assignments and exits 0 (with
// -codedcharacterset=utf8 there is always something else to write). Warnings about the
// file itself end with " - FILE" and do not fail the write.
std::optional<std::string> failure_of(const CommandOutcome& outcome, const std::string& file) {
  if (!outcome.ran) return outcome.fault;
  std::string err = utf8::lossy(outcome.err);
  if (outcome.status != 0) return std::string(utf8::trim(err));
  const std::string about_file = " - " + utf8::lossy(file);
  std::string refused;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line = utf8::trim(std::string_view(err).substr(start, end - start));
    if (line.starts_with("Warning: ") && !line.ends_with(about_file)) {
      if (!refused.empty()) refused += '\n';
      refused += line;
    }
    start = end + 1;
  }
  if (!refused.empty()) return refused;
  return std::nullopt;
}

// Makes the raw photo's sidecar when it is missing. Returns the failed outcome, if any.
std::optional<CommandOutcome> ensure_sidecar(ExifToolRunner& runner, const std::string& raw,
                                             const std::string& sidecar) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(sidecar, ec))) return std::nullopt;
  // ExifTool writes a new file in place; it is made under a name of its own and moved
  // into place complete, so a killed run never leaves half a sidecar.
  static std::mutex counter_mu;
  static uint64_t counter = 0;
  uint64_t n;
  {
    std::lock_guard lock(counter_mu);
    n = ++counter;
  }
  std::string tag = fmt::format(".tessary-new-{}-{}", ::getpid(), n);
  auto parent = fs::path(sidecar).parent_path().string();
  auto stem = fs::path(sidecar).stem().string();
  std::string temporary = parent + "/" + stem + tag + ".xmp";
  ExifToolCommand create{{"-charset", "filename=utf8"}, {}, {"-o", "%d%f" + tag + ".xmp"}, raw};
  auto outcome = runner.run(create);
  if (failure_of(outcome, raw)) {
    fs::remove(temporary, ec);
    return outcome;
  }
  if (!rename_no_replace(temporary, sidecar)) {
    int e = errno;
    fs::remove(temporary, ec);
    if (e == EEXIST) return std::nullopt;  // another program made it meanwhile: write it
    CommandOutcome failed;
    failed.fault = fmt::format("creating {}: {} (os error {})", sidecar, std::strerror(e), e);
    return failed;
  }
  return std::nullopt;
}

// The photo's absolute path, or none with the result's error set.
std::optional<std::string> absolute_file(const std::string& path, FileWriteResult& result) {
  std::error_code ec;
  std::string file = fs::absolute(path, ec).string();
  if (!ec) return file;
  result.error = fmt::format("{} (os error {})", ec.message(), ec.value());
  return std::nullopt;
}

// The file a write of the photo at `file` (absolute) changes: a raw photo's sidecar.
std::string written_file(const std::string& file, catalog::PhotoKind kind) {
  if (kind != catalog::PhotoKind::Raw) return file;
  fs::path p(file);
  return (p.parent_path() / p.stem()).string() + ".xmp";
}

}  // namespace

std::optional<std::string> tag_for_photo(const std::string& tag, std::string_view path,
                                         catalog::PhotoKind kind) {
  return tag_for(tag, container_of(path, kind));
}

bool photo_holds_iptc(std::string_view path, catalog::PhotoKind kind) {
  return container_of(path, kind) == Container::Everything;
}

CommandOutcome write_photo(ExifToolRunner& runner, ExifToolCommand write, catalog::PhotoKind kind) {
  std::string photo = write.file;
  write.file = written_file(photo, kind);
  FileLock lock(fs::path(write.file).lexically_normal().string());
  if (kind == catalog::PhotoKind::Raw) {
    if (auto failed = ensure_sidecar(runner, photo, write.file)) return *failed;
  }
  return runner.run(write);
}

nlohmann::ordered_json to_json(const FileWriteResult& r) {
  nlohmann::ordered_json j;
  j["file_path"] = r.file_path;
  j["ok"] = r.ok;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<FileWriteResult>& results) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : results) out.push_back(to_json(r));
  return out;
}

std::vector<FileWriteResult> xmp_write_args(const fs::path& program,
                                            const std::vector<std::string>& paths,
                                            const std::vector<ApplyFieldInput>& fields,
                                            const RunnerOptions& options) {
  std::vector<FileWriteResult> results;
  results.reserve(paths.size());
  auto fail_all = [&](const std::string& message) {
    for (const auto& p : paths) results.push_back({p, false, message});
    return results;
  };
  if (fields.empty()) {
    for (const auto& p : paths) results.push_back({p, true, std::nullopt});
    return results;
  }
  std::vector<TagAssignment> assignments;
  std::optional<std::string> value_error;
  for (const auto& f : fields) {
    auto name = write_tag_name(f.tag);
    if (!name) return fail_all(invalid_tag_message(f.tag));
    if (!value_error && f.value.find('\0') != std::string::npos) {
      value_error = fmt::format("invalid value for {}: contains a NUL character", f.tag);
    }
    assignments.push_back({std::move(*name), f.value});
  }

  ExifToolRunner runner(program, ExifToolConfig::Application, options);
  for (const auto& path : paths) {
    FileWriteResult& result = results.emplace_back(FileWriteResult{path, false, std::nullopt});
    auto kind = catalog::photo_kind_of(path);
    if (kind == catalog::PhotoKind::Unsupported) {
      result.error = fmt::format("unsupported extension: {}", path);
      continue;
    }
    if (path.find('\0') != std::string::npos) {
      result.error = "invalid path: contains a NUL character";
      continue;
    }
    if (value_error) {
      result.error = value_error;
      continue;
    }
    auto file = absolute_file(path, result);
    if (!file) continue;
    const std::string target = written_file(*file, kind);
    auto container = container_of(path, kind);
    ExifToolCommand write{write_options(), {}, {}, *file};
    for (size_t i = 0; i < assignments.size(); ++i) {
      auto tag = tag_for(assignments[i].tag, container);
      if (!tag) {
        result.error = fmt::format("cannot write {} to {}", fields[i].tag, path);
        break;
      }
      write.assignments.push_back({std::move(*tag), assignments[i].value});
    }
    if (result.error) continue;

    result.error = failure_of(write_photo(runner, std::move(write), kind), target);
    result.ok = !result.error.has_value();
  }
  return results;
}

std::vector<FileWriteResult> write_capture_dates(const fs::path& program,
                                                 const std::vector<std::string>& paths,
                                                 std::string_view op, const std::string& value,
                                                 const RunnerOptions& options) {
  // "-AllDates+=1:00": the operator's first character ends the tag's part of the argument,
  // so the runner's "-TAG=VALUE" carries it (and the value keeps its escaping).
  std::string tag = "AllDates";
  if (op.size() == 2) tag += op.front();
  std::vector<FileWriteResult> results;
  results.reserve(paths.size());
  const bool bad_value = value.find('\0') != std::string::npos;
  std::optional<ExifToolRunner> runner;
  for (const auto& path : paths) {
    FileWriteResult& result = results.emplace_back(FileWriteResult{path, false, std::nullopt});
    auto kind = catalog::photo_kind_of(path);
    if (kind == catalog::PhotoKind::Unsupported) {
      result.error = fmt::format("unsupported extension: {}", path);
      continue;
    }
    if (path.find('\0') != std::string::npos) {
      result.error = "invalid path: contains a NUL character";
      continue;
    }
    if (bad_value) {
      result.error = "invalid value for AllDates: contains a NUL character";
      continue;
    }
    auto file = absolute_file(path, result);
    if (!file) continue;
    const std::string target = written_file(*file, kind);
    if (!runner) runner.emplace(program, ExifToolConfig::Application, options);
    ExifToolCommand write{
        {"-overwrite_original", "-charset", "filename=utf8"}, {{tag, value}}, {}, *file};
    result.error = failure_of(write_photo(*runner, std::move(write), kind), target);
    result.ok = !result.error.has_value();
  }
  return results;
}

}  // namespace tessary::exif
