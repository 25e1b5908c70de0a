/*
 * Runs ExifTool with JSON output over a batch of photo paths and turns the answer into one result
 * per requested path. Each read builds an argument vector that ends in "--" and the paths, and
 * runs it through run_exiftool under a time limit that grows with the batch. The stdout is parsed
 * as a JSON array, and answers_by_name and match_by_name pair each element with a request.
 * value_of and the list helpers then pull the values out. read_person_names and read_exif_json
 * send catalog::xmp_sidecar_path of each photo instead of the photo itself, and map answers back
 * by position. No mutable state is shared between calls.
 */
#include "exif/read.h"

#include <chrono>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "exif/exiftool.h"
#include "exif/tag_name.h"
#include "platform/process.h"

namespace tessary::exif {
namespace {

using Json = nlohmann::json;

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::exif::read");
  return l;
}

// A hung ExifTool (a file that never delivers its bytes, a dead network volume) must not
// hold a thread forever; the allowance grows with the batch.
std::chrono::seconds time_limit(size_t files) {
  // Example: a batch of 40 files gets 340 s, and a single file gets 301 s.
  return std::chrono::seconds(300 + static_cast<int64_t>(files));
}

// Starts the program directly, without a PATH search, with an empty standard input, and waits for
// it to exit. A start failure is rethrown wrapped in spawn_context, and a run past the limit
// throws "exiftool did not finish within N s". A non-zero exit is returned to the caller, not
// thrown.
platform::ProcessResult run_exiftool(const std::vector<std::string>& argv, size_t files,
                                     const char* spawn_context) {
  platform::ProcessResult r;
  auto limit = time_limit(files);
  try {
    r = platform::Child::spawn(argv, {.search_path = false}).communicate({}, limit);
  } catch (const std::exception& e) {
    throw Error::wrap(spawn_context, e);
  }
  if (r.timed_out) {
    throw Error(fmt::format("exiftool did not finish within {} s", limit.count()));
  }
  return r;
}

// Gives the text after the last slash, ignoring trailing slashes: "/card/A/IMG_0001.JPG" gives
// "IMG_0001.JPG" and "/card/A/" gives "A". "/" gives an empty name, which match_by_name never uses
// for pairing.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One answer per file name reported in "SourceFile"; a later answer for the same name
// replaces an earlier one.
std::unordered_map<std::string, const Json*> answers_by_name(const Json& array) {
  // Non-objects and objects without a string SourceFile are all filed under the empty name, so at
  // most one of them survives. A non-object is stored as an empty object, which yields no values.
  // The map points into `array`, which must outlive the map and every match built from it.
  static const Json kNoValues = Json::object();
  std::unordered_map<std::string, const Json*> out;
  for (const auto& element : array) {
    if (!element.is_object()) {
      out[""] = &kNoValues;
      continue;
    }
    auto it = element.find("SourceFile");
    out[it != element.end() && it->is_string() ? it->get<std::string>() : ""] = &element;
  }
  return out;
}

// The answer for each lookup key (null: none), by exact name, else by a file name that
// pairs exactly one unanswered key with exactly one unclaimed answer.
std::vector<const Json*> match_by_name(const std::unordered_map<std::string, const Json*>& answers,
                                       const std::vector<std::string>& keys) {
  // First pass: exact matches. Each answer name used here is recorded as claimed, so the fallback
  // never offers it again.
  std::vector<const Json*> out(keys.size(), nullptr);
  std::set<std::string> claimed;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto it = answers.find(keys[i]); it != answers.end()) {
      out[i] = it->second;
      claimed.insert(keys[i]);
    }
  }
  // Both maps group names by their final component. The sets hold distinct strings, so a path
  // requested twice counts once, and both copies receive the same answer.
  std::map<std::string_view, std::set<std::string_view>> unanswered, unclaimed;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (out[i] == nullptr) unanswered[final_component(keys[i])].insert(keys[i]);
  }
  for (const auto& [name, answer] : answers) {
    if (!claimed.contains(name)) unclaimed[final_component(name)].insert(name);
  }
  // Example of the fallback: request "/card/DCIM/IMG_0001.JPG" has no exact answer, and the only
  // unclaimed answer ending in that name is "/media/card/DCIM/IMG_0001.JPG", so they pair. If
  // "/a/IMG_0001.JPG" and "/b/IMG_0001.JPG" are both unanswered, or two unclaimed answers share
  // the name, neither request gets one.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (out[i] != nullptr) continue;
    auto file_name = final_component(keys[i]);
    if (file_name.empty()) continue;
    auto candidates = unclaimed.find(file_name);
    if (candidates == unclaimed.end() || candidates->second.size() != 1 ||
        unanswered[file_name].size() != 1) {
      continue;
    }
    // The answer is not removed from `unclaimed`, but the rule of one unanswered request per name
    // already keeps it from reaching a second, different request.
    out[i] = answers.at(std::string(*candidates->second.begin()));
  }
  return out;
}

// A missing answer and a missing key both give JSON null, which exif_value_list turns into an
// empty list and first_person_value into nullopt.
const Json& value_of(const Json* answer, const char* key) {
  static const Json kNull;
  if (answer == nullptr) return kNull;
  auto it = answer->find(key);
  return it == answer->end() ? kNull : *it;
}

// The JSON answer of the people, keywords and person reads: ExifTool's non-zero exit
// (one file of the batch missing, say) is only a warning when JSON came.
Json parse_tolerant(const platform::ProcessResult& r) {
  Json value;
  // Empty or non-JSON stdout fails here whatever the exit code, with the parser's message and
  // ExifTool's stderr.
  try {
    value = Json::parse(utf8::lossy(r.out));
  } catch (const Json::exception& e) {
    throw Error(fmt::format("exiftool failed ({}): {}", e.what(), utf8::lossy(r.err)));
  }
  if (r.exit_code != 0) {
    logger()->warn("exiftool exited nonzero but returned JSON — continuing: {}",
                   utf8::trim(utf8::lossy(r.err)));
  }
  if (!value.is_array()) throw Error("exiftool returned non-array JSON");
  return value;
}

std::vector<std::string> with_paths(std::vector<std::string> argv,
                                    const std::vector<std::string>& paths) {
  argv.emplace_back("--");  // a file named "-x" stays a file name
  argv.insert(argv.end(), paths.begin(), paths.end());
  return argv;
}

// Gives the text kept for one tag of read_exif_json. Booleans become true or false, and numbers
// become their JSON text (42 gives "42", 2.5 gives "2.5"). Strings stay as they are. An array's
// string elements are joined with ", " and non-strings skipped, so an empty array gives "". Null
// and objects give nothing, and the key is left out.
std::optional<std::string> as_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.dump();
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array: {
      std::string joined;
      bool first = true;
      for (const auto& e : v) {
        if (!e.is_string()) continue;
        if (!first) joined += ", ";
        joined += e.get_ref<const std::string&>();
        first = false;
      }
      return joined;
    }
    default:
      return std::nullopt;  // null and objects
  }
}

}  // namespace

std::vector<const Json*> detail::match_answers(const Json& answers,
                                               const std::vector<std::string>& keys) {
  return match_by_name(answers_by_name(answers), keys);
}

// Only a string is split at commas; array elements are trimmed but kept whole. Example: "Ann, ,
// Bob," gives ["Ann", "Bob"], and [" Ann ", 3, "Bob, Cy"] gives ["Ann", "Bob, Cy"]. Any other type
// gives an empty list.
std::vector<std::string> exif_value_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      auto piece =
          utf8::trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_string()) continue;
      auto piece = utf8::trim(e.get_ref<const std::string&>());
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

// Example: "  , Bob" gives an empty string, not nullopt, because only an empty trimmed whole
// counts as no value. [" ", "Ann, Bob"] gives "Ann, Bob", since array elements are not split.
std::optional<std::string> first_person_value(const Json& value) {
  if (value.is_string()) {
    auto text = utf8::trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(utf8::trim(text.substr(0, text.find(','))));
  }
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_string()) continue;
      auto text = utf8::trim(e.get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return std::nullopt;
}

// Reads the photos themselves without the application config and matches answers against the paths
// as given. An empty list returns at once, without starting ExifTool. Without -G the answer's keys
// are bare tag names, as the lookups below expect.
std::vector<PeopleKeywords> read_people_keywords(const std::filesystem::path& program,
                                                 const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto argv = with_paths({program.string(), "-j", "-charset", "filename=utf8", "-XMP:PersonInImage",
                          "-XMP:PersonInImageName", "-IPTC:Keywords", "-XMP-dc:Subject"},
                         paths);
  Json answer = parse_tolerant(run_exiftool(argv, paths.size(), "spawning exiftool"));
  auto matched = detail::match_answers(answer, paths);
  std::vector<PeopleKeywords> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    PeopleKeywords e{paths[i], exif_value_list(value_of(matched[i], "PersonInImage")), {}};
    if (e.people.empty()) e.people = exif_value_list(value_of(matched[i], "PersonInImageName"));
    e.keywords = exif_value_list(value_of(matched[i], "Keywords"));
    // Subject items are appended only when absent, which also drops repeats within Subject;
    // repeats within Keywords stay. Example: Keywords "sky, sea" and Subject ["sea", "sun"] give
    // ["sky", "sea", "sun"].
    for (auto& subject : exif_value_list(value_of(matched[i], "Subject"))) {
      if (std::find(e.keywords.begin(), e.keywords.end(), subject) == e.keywords.end()) {
        e.keywords.push_back(std::move(subject));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Makes the same run as read_people_keywords without the keyword tags. An empty string from
// PersonInImage still counts as found and skips the PersonInImageName fallback.
std::vector<PersonInImage> read_person_in_image(const std::filesystem::path& program,
                                                const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto argv = with_paths({program.string(), "-j", "-charset", "filename=utf8", "-XMP:PersonInImage",
                          "-XMP:PersonInImageName"},
                         paths);
  Json answer = parse_tolerant(run_exiftool(argv, paths.size(), "spawning exiftool"));
  auto matched = detail::match_answers(answer, paths);
  std::vector<PersonInImage> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto person = first_person_value(value_of(matched[i], "PersonInImage"));
    if (!person) person = first_person_value(value_of(matched[i], "PersonInImageName"));
    out.push_back({paths[i], std::move(person)});
  }
  return out;
}

std::vector<PersonNames> read_person_names(const std::filesystem::path& program,
                                           const std::vector<std::string>& paths,
                                           const BatchLimits& limits) {
  // Every path gets an entry with no names up front, so files in runs that read nothing, and files
  // without an answer, stay empty.
  std::vector<PersonNames> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back({p, {}});
  if (paths.empty()) return out;

  std::vector<std::string> sources;
  sources.reserve(paths.size());
  // Answers name these source files, so matching below uses `sources`, and positions map back to
  // `paths`.
  for (const auto& p : paths) sources.push_back(catalog::xmp_sidecar_path(p));
  const std::vector<std::string> base{program.string(),     "-j",
                                      "-charset",           "filename=utf8",
                                      "-XMP:PersonInImage", "-XMP:PersonInImageName"};

  bool answered = false;
  std::optional<Error> unanswered;  // the first run that read none of its files
  size_t begin = 0;
  // A run takes paths while the count stays below max_paths and the byte total (each length plus
  // one) stays within max_bytes. The do-while always takes at least one path, so an oversized
  // path, or a max_paths of zero, still runs alone. Example with max_bytes 250: three 99-byte
  // paths count 100, then 200, then 300 > 250, so there is a run of two, then a run of one.
  while (begin < sources.size()) {
    size_t end = begin;
    size_t bytes = 0;
    do {
      bytes += sources[end].size() + 1;
      ++end;
    } while (end < sources.size() && end - begin < limits.max_paths &&
             bytes + sources[end].size() + 1 <= limits.max_bytes);
    std::vector<std::string> batch(sources.begin() + static_cast<std::ptrdiff_t>(begin),
                                   sources.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = run_exiftool(with_paths(base, batch), batch.size(), "spawning exiftool");
    // A non-zero exit with blank output means this run read nothing. parse_tolerant is called only
    // to build its error, since blank output never parses. That error is kept, and the next run
    // proceeds.
    if (r.exit_code != 0 && utf8::trim(r.out).empty()) {
      // Every file of this run is missing or unreadable; another run may still answer.
      auto err = utf8::lossy(r.err);
      logger()->warn("exiftool read none of {} files, the first: {}", batch.size(),
                     utf8::trim(std::string_view(err).substr(0, err.find('\n'))));
      try {
        parse_tolerant(r);
      } catch (const Error& e) {
        if (!unanswered) unanswered = e;
      }
      begin = end;
      continue;
    }
    // From here a bad answer throws and ends the whole read, as a start failure or timeout in
    // run_exiftool does. Results of earlier runs are dropped with it.
    Json answer = parse_tolerant(r);
    answered = true;
    // Position i in `batch` is position begin + i in `out`.
    auto matched = detail::match_answers(answer, batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      auto names = exif_value_list(value_of(matched[i], "PersonInImage"));
      if (names.empty()) names = exif_value_list(value_of(matched[i], "PersonInImageName"));
      out[begin + i].names = std::move(names);
    }
    begin = end;
  }
  // Runs that read nothing fail the read only when no run produced JSON, and then with the first
  // such run's error.
  if (!answered && unanswered) throw *unanswered;
  return out;
}

std::vector<TagValues> read_exif_json(const std::filesystem::path& program,
                                      const std::vector<std::string>& paths,
                                      const std::vector<std::string>& tags) {
  // Every name is checked before anything runs: a name must never reach ExifTool as an
  // option ("-if" evaluates its next argument as Perl).
  std::vector<std::string> tag_args;
  tag_args.reserve(tags.size());
  for (const auto& t : tags) {
    auto arg = read_tag_argument(t);
    if (!arg) throw Error(invalid_tag_message(t));
    tag_args.push_back(std::move(*arg));
  }
  std::vector<TagValues> out;
  out.reserve(paths.size());
  // Entries exist before anything runs, so empty `paths` or `tags` returns them without starting
  // ExifTool, but only after every tag has been validated.
  for (const auto& p : paths) out.push_back({p, {}, std::nullopt});
  if (paths.empty() || tags.empty()) return out;

  std::vector<std::string> sources;
  sources.reserve(paths.size());
  for (const auto& p : paths) sources.push_back(catalog::xmp_sidecar_path(p));
  // This read loads the application config, so its arguments come first and everything else is
  // appended after them.
  auto argv = exiftool_command(program);
  // With -sep ", " a list value comes back as one joined string, and -G1 qualifies each key with
  // its group, as in "XMP-dc:Subject".
  for (const char* a : {"-j", "-charset", "filename=utf8", "-sep", ", ", "-G1"}) {
    argv.emplace_back(a);
  }
  argv.insert(argv.end(), tag_args.begin(), tag_args.end());
  auto r =
      run_exiftool(with_paths(std::move(argv), sources), paths.size(), "spawning exiftool read");

  // A non-zero exit alone is not fatal: if stdout still parses as an array, answered files keep
  // their values and only unanswered ones carry the failure text. Without a usable array, the
  // stderr text replaces the parser's message whenever the exit was non-zero.
  std::string failure;
  if (r.exit_code != 0) failure = fmt::format("exiftool read failed: {}", utf8::lossy(r.err));
  Json answer;
  try {
    answer = Json::parse(utf8::lossy(r.out));
  } catch (const Json::exception& e) {
    if (!failure.empty()) throw Error(failure);
    throw Error::wrap("parsing exiftool JSON", Error(e.what()));
  }
  if (!answer.is_array()) {
    if (!failure.empty()) throw Error(failure);
    throw Error("exiftool returned non-array JSON");
  }
  if (!failure.empty()) logger()->warn("{} — keeping the files it answered for", failure);

  auto matched = detail::match_answers(answer, sources);
  for (size_t i = 0; i < paths.size(); ++i) {
    // With a zero exit, an unmatched file just gets no tags and no error.
    if (matched[i] == nullptr) {
      if (!failure.empty()) out[i].error = failure;
      continue;
    }
    // SourceFile names the sidecar rather than a tag, so it is skipped, and values that as_text
    // rejects leave their key out.
    for (const auto& [key, value] : matched[i]->items()) {
      if (key == "SourceFile") continue;
      if (auto text = as_text(value)) out[i].tags.emplace(key, std::move(*text));
    }
  }
  return out;
}

}  // namespace tessary::exif
