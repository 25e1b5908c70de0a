/*
 * Makes and reads stand-alone XMP files by running ExifTool as a child process. Export checks
 * every field first. It then has ExifTool copy a fixed empty XMP document with the assignments
 * applied and print the result on standard output. That output is written beside the target under
 * a unique name and renamed over it. Loading runs ExifTool in JSON mode over the file and turns
 * the first object's values into text, keyed by the group-qualified names ExifTool reports. Both
 * paths go through `run`, which bounds each child by kTimeLimit.
 */
#include "exif/xmp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/utf8.h"
#include "exif/exiftool.h"
#include "exif/read.h"
#include "exif/tag_name.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;

// The content handed to the ConfigFile in `stub_file`, and returned unchanged by `xmp_stub_text`;
// every export starts from a copy of it.
constexpr std::string_view kStubText =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "    <rdf:Description rdf:about=\"\"/>\n"
    "  </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

// A hung ExifTool must not hold a worker forever.
constexpr std::chrono::minutes kTimeLimit{5};

// Formats an errno value as the system's message followed by "(os error N)", so both the text and
// the raw number reach the user.
std::string os_error_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Spawns argv[0] without a PATH search, sends no input and waits at most kTimeLimit. A spawn or
// communication exception is wrapped under `spawn_context`. A timeout becomes an Error such as
// "export_xmp failed: exiftool did not finish within 300 s". A non-zero exit code is returned
// rather than thrown, so each caller words its own failure.
platform::ProcessResult run(const std::vector<std::string>& argv, const char* spawn_context,
                            const char* failure_prefix) {
  platform::ProcessResult r;
  try {
    r = platform::Child::spawn(argv, {.search_path = false}).communicate({}, kTimeLimit);
  } catch (const std::exception& e) {
    throw Error::wrap(spawn_context, e);
  }
  if (r.timed_out) {
    throw Error(fmt::format("{}exiftool did not finish within {} s", failure_prefix,
                            std::chrono::seconds(kTimeLimit).count()));
  }
  return r;
}

// Arguments reach a child process as C strings, where an embedded NUL would end the argument
// early, so every value and path is checked before spawning.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Creates a new file beside `target` with the permissions a new file normally gets; its
// path goes to `path`. Returns the descriptor, or -1 with errno set.
int create_beside(const fs::path& target, std::string& path) {
  // The process id, a per-process random seed and a shared counter make each attempted name
  // distinct between threads here and unlikely to match another process's.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent; "." keeps the temporary file in the same folder as the
  // target, because rename cannot move a file across file systems.
  if (folder.empty()) folder = ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = (folder / fmt::format(".{}.tessary-{}-{:x}-{}", target.filename().string(), ::getpid(),
                                 seed, counter.fetch_add(1)))
               .string();
    // O_EXCL makes open fail with EEXIST instead of reusing an existing file; 0666 is reduced by
    // the process umask as for any new file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name clash is retried, up to 100 names; any other error returns at once with errno
    // intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// `bytes` as the new content of `target`: written completely under a temporary name, then
// renamed over it. On failure the temporary file is removed and `target` is as it was.
void replace_file(const std::string& target, std::string_view bytes) {
  // The lambda always throws, so code after a call to it never runs.
  auto fail = [&](int e) {
    throw Error::wrap(fmt::format("writing {}", target), Error(os_error_text(e)));
  };
  std::string temporary;
  int fd = create_beside(target, temporary);
  if (fd < 0) fail(errno);
  size_t done = 0;
  int e = 0;
  // write may store fewer bytes than asked; the loop resumes from `done`, retries on EINTR, and
  // turns a zero return into EIO so it cannot spin forever.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      e = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // close runs even after a write error, but its error counts only when nothing failed earlier, so
  // the first error is the one reported.
  if (::close(fd) != 0 && e == 0) e = errno;
  // The rename happens only after a complete write and a successful close, so `target` never holds
  // a partial document.
  if (e == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temporary.c_str());
    fail(e);
  }
}

ConfigFile& stub_file() {
  static ConfigFile stub([] { return platform::private_temp_dir(); }, std::string(kXmpStubName),
                         std::string(kStubText));
  return stub;
}

}  // namespace

std::string_view xmp_stub_text() {
  return kStubText;
}

// When the ConfigFile yields no path, the error names the intended stub location, or only the file
// name when the private temporary folder itself cannot be found.
fs::path xmp_stub_path() {
  if (auto path = stub_file().path()) return *path;
  fs::path where;
  try {
    where = platform::private_temp_dir() / kXmpStubName;
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("writing stub XMP to {}", kXmpStubName), e);
  }
  throw Error(fmt::format("writing stub XMP to {}", where.string()));
}

void export_xmp_file(const fs::path& program, const std::string& xmp_path,
                     const std::vector<ApplyFieldInput>& fields) {
  // Every name is checked before anything runs, and each must land in the XMP: ExifTool
  // would drop an EXIF or IPTC tag from an XMP file and still report success.
  std::vector<std::string> assignments;
  assignments.reserve(fields.size());
  for (const auto& f : fields) {
    auto name = write_tag_name(f.tag);
    if (!name) throw Error(invalid_tag_message(f.tag));
    auto tag = tag_for_photo(*name, xmp_path, catalog::PhotoKind::Raw);
    if (!tag) throw Error(fmt::format("cannot write {} to {}", f.tag, xmp_path));
    if (has_nul(f.value)) {
      throw Error(fmt::format("invalid value for {}: contains a NUL character", f.tag));
    }
    // One argument per field, e.g. "-XMP-dc:Subject=a, b"; with "-sep" ", " ExifTool splits such a
    // value into list items.
    assignments.push_back("-" + *tag + "=" + f.value);
  }
  if (has_nul(xmp_path)) throw Error("invalid path: contains a NUL character");
  // Resolved only after all input checks pass, so a bad tag or path is reported without touching
  // the temporary folder.
  const fs::path stub = xmp_stub_path();

  auto argv = exiftool_command(program);
  // "-o -" sends the finished document to standard output instead of writing a file, and "-charset
  // filename=utf8" has ExifTool read the stub path as UTF-8.
  for (const char* a : {"-charset", "filename=utf8", "-sep", ", ", "-o", "-"}) argv.emplace_back(a);
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  // "--" ends the options, so a stub path starting with "-" is still read as a file.
  argv.emplace_back("--");
  argv.push_back(stub.string());
  auto r = run(argv, "spawning exiftool export_xmp", "export_xmp failed: ");
  if (r.exit_code != 0) throw Error(fmt::format("export_xmp failed: {}", utf8::lossy(r.err)));
  // Zero exit with empty output would replace the target with an empty file, so it is refused.
  if (r.out.empty()) throw Error("export_xmp failed: exiftool wrote no XMP");
  replace_file(xmp_path, r.out);
}

std::map<std::string, std::string> load_xmp_file(const fs::path& program,
                                                 const std::string& xmp_path) {
  if (has_nul(xmp_path)) throw Error("invalid path: contains a NUL character");
  auto argv = exiftool_command(program);
  // -j asks for JSON, -G1 prefixes each tag with its family-1 group, -a keeps duplicate tags, and
  // -all:all requests every tag.
  for (const char* a :
       {"-j", "-charset", "filename=utf8", "-sep", ", ", "-G1", "-a", "-all:all", "--"}) {
    argv.emplace_back(a);
  }
  argv.push_back(xmp_path);
  auto r = run(argv, "spawning exiftool read_xmp_file", "exiftool read_xmp_file failed: ");
  if (r.exit_code != 0) {
    throw Error(fmt::format("exiftool read_xmp_file failed: {}", utf8::lossy(r.err)));
  }
  nlohmann::json answer;
  try {
    // Output is decoded lossily, so invalid UTF-8 in a tag value cannot make the parse fail.
    answer = nlohmann::json::parse(utf8::lossy(r.out));
  } catch (const nlohmann::json::exception& e) {
    throw Error::wrap("parsing exiftool JSON", Error(e.what()));
  }
  // ExifTool prints one object per file; only the first is read, and a first element that is not
  // an object gives an empty map.
  if (!answer.is_array() || answer.empty()) throw Error("exiftool returned empty array");
  std::map<std::string, std::string> tags;
  const auto& first = answer.front();
  if (!first.is_object()) return tags;
  for (const auto& [key, value] : first.items()) {
    // SourceFile echoes the path given, not a tag; values that `tag_value_text` cannot render as
    // text are left out.
    if (key == "SourceFile") continue;
    if (auto text = tag_value_text(value)) tags.emplace(key, std::move(*text));
  }
  return tags;
}

}  // namespace tessary::exif
