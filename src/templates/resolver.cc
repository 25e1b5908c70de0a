/*
 * Fills a photo's metadata fields from its template set, rendering each template once per subject
 * tagged on the photo, and writes the result with ExifTool. resolve_and_write_photo reads the
 * photo and its subjects under the writer lock and releases it. It then fetches the effective set,
 * which takes the lock again, and renders every kept field for each subject. List targets keep one
 * item per subject; single targets are joined with the set's joiner. All assignments go into one
 * ExifTool command. The function returns a record of what each target holds, including IPTC length
 * cuts; stamped_values_to_json serializes that record.
 */
#include "templates/resolver.h"

#include <cassert>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "exif/runner.h"
#include "exif/write.h"
#include "platform/process.h"
#include "templates/effective.h"
#include "templates/tokens.h"

namespace tessary::templates {
namespace {

namespace fs = std::filesystem;
using TokenMap = std::map<std::string, std::string, std::less<>>;

// One job photo, with the external id, name and shoot date of its job and the name of its
// organization.
struct PhotoRow {
  std::string file_path;
  std::int64_t job_id = 0;
  std::string job_external_id;
  std::string job_name;
  std::optional<std::string> shoot_date;
  std::string organization;
};

// Every column is text, and NULL columns arrive as empty strings through opt.
struct SubjectRow {
  std::string external_id, display_name;
  std::string grade, team, notes, event_id, secondary_code, jersey_number, category;
};

// A NULL column becomes "", so a missing value renders as nothing rather than failing.
std::string opt(const SQLite::Statement& q, int column) {
  return db::column_opt_text(q, column).value_or("");
}

// The tag each target writes, and whether it is a list.
struct TargetTag {
  const char* tag;
  bool list;
  std::size_t iptc_limit;  // bytes per value when written as IPTC; 0: none
};

// The list flag decides whether renderings stay separate items or are joined. The limits (Keywords
// 64, Caption-Abstract 2000) apply only when the file holds IPTC.
TargetTag tag_of(FieldTarget target) {
  switch (target) {
    case FieldTarget::kUserComment:
      return {"EXIF:UserComment", false, 0};
    case FieldTarget::kKeywords:
      return {"IPTC:Keywords", true, 64};
    case FieldTarget::kCaptionAbstract:
      return {"IPTC:Caption-Abstract", false, 2000};
    case FieldTarget::kPersonInImage:
      return {"XMP-iptcExt:PersonInImage", true, 0};
  }
  return {"", false, 0};
}

// The text ExifTool stores for an IPTC value longer than `limit` bytes: the first `limit`
// bytes, each byte of a character split by the cut (or otherwise not valid UTF-8) turned
// into ".", as ExifTool's own repair does.
std::string iptc_cut(std::string_view value, std::size_t limit) {
  // The cut happens first; the loop below then repairs whatever the cut or the input left invalid.
  std::string s(value.substr(0, limit));
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80;
  };
  // Each lead byte is checked together with the continuation bytes it announces. ASCII passes,
  // valid sequences are skipped whole, and any other byte becomes '.'.
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Bytes 80–C1 and F8–FF never start a sequence; they skip this block and are replaced below.
    if (c >= 0xc2 && c < 0xf8) {
      // n counts continuation bytes: a lead of C2–DF expects 1, E0–EF expects 2, and F0–F7 expects
      // 3.
      std::size_t n = c < 0xe0 ? 1 : (c < 0xf0 ? 2 : 3);
      bool ok = true;
      for (std::size_t k = 1; k <= n; ++k) ok = ok && cont(i + k);
      if (ok && n == 2) {
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        auto c2 = static_cast<unsigned char>(s[i + 2]);
        // Rejects overlong three-byte forms (E0 followed by 80–9F), surrogates (ED followed by
        // A0–BF), and U+FFFE/U+FFFF (EF BF BE or EF BF BF).
        ok = !((c == 0xe0 && (c1 & 0xe0) == 0x80) || (c == 0xed && (c1 & 0xe0) == 0xa0) ||
               (c == 0xef && c1 == 0xbf && (c2 & 0xfe) == 0xbe));
      } else if (ok && n == 3) {
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        // Rejects overlong four-byte forms (F0 followed by 80–8F), code points past U+10FFFF (F4
        // followed by 90 or more), and leads F5–F7.
        ok = !((c == 0xf0 && (c1 & 0xf0) == 0x80) || (c == 0xf4 && c1 > 0x8f) || c > 0xf4);
      }
      if (ok) {
        i += n + 1;
        continue;
      }
    }
    // Only the lead byte is replaced here; its continuation bytes are then visited as stray bytes
    // and become '.' too. For example, with limit 64 and a two-byte "é" at bytes 63–64, only byte
    // 63 (C3) survives the cut and becomes ".".
    s[i] = '.';
    ++i;
  }
  return s;
}

// "YYYY:MM:DD HH:MM:SS" (EXIF) or "YYYY-MM-DDTHH:MM:SS" (XMP) as MM/DD/YYYY; empty when
// the text holds no such date.
std::string capture_date_text(std::string_view stored) {
  // Ten characters are the least that can hold YYYY?MM?DD; anything shorter is no date.
  if (stored.size() < 10) return "";
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (stored[i] < '0' || stored[i] > '9') return false;
    }
    return true;
  };
  // Index 4 must match index 7. So "2024:03:05 10:30:00" and "2024-03-05T10:30:00" both give
  // "03/05/2024", while "2024:03-05" gives "".
  char sep = stored[4];
  if ((sep != ':' && sep != '-') || stored[7] != sep || !digits(0, 4) || !digits(5, 2) ||
      !digits(8, 2)) {
    return "";
  }
  // An all-zero date counts as no date.
  if (stored.substr(0, 10) == "0000:00:00") return "";
  return fmt::format("{}/{}/{}", stored.substr(5, 2), stored.substr(8, 2), stored.substr(0, 4));
}

// One date tag of one file as ExifTool prints it ("2024:03:05 10:30:00"); empty when the
// file has none or cannot be read (logged).
std::string read_date_tag(const fs::path& exiftool, const std::string& file,
                          const std::string& tag) {
  // -s3 prints the bare value, "--" keeps a file name starting with "-" from being read as an
  // option, and the run is limited to 60 seconds.
  auto r = platform::run_process(
      {exiftool.string(), "-charset", "filename=utf8", "-s3", "-" + tag, "--", file}, {}, {},
      std::chrono::seconds(60));
  // A failed read is only logged; the token then renders empty and stamping continues.
  if (r.exit_code != 0) {
    log::target("tessary_desktop_lib::templates")
        ->warn("reading the capture date of {}: {}", file, utf8::trim(utf8::lossy(r.err)));
    return "";
  }
  return std::string(utf8::trim(r.out));
}

// The photo's recorded capture time: its EXIF DateTimeOriginal, or for a raw photo its
// sidecar's XMP-exif:DateTimeOriginal when it has one, else the raw's EXIF.
std::string read_capture_date(const fs::path& exiftool, const std::string& path,
                              catalog::PhotoKind kind) {
  std::string value;
  if (kind == catalog::PhotoKind::Raw) {
    auto sidecar = catalog::xmp_sidecar_path(path);
    // Only a sidecar path distinct from the photo's own path is read.
    if (sidecar != path) value = read_date_tag(exiftool, sidecar, "XMP-exif:DateTimeOriginal");
  }
  // The raw's EXIF is tried when the sidecar gave nothing, including when it could not be read.
  if (value.empty()) value = read_date_tag(exiftool, path, "EXIF:DateTimeOriginal");
  // Parsing happens after the choice is made. A sidecar value in an unreadable format therefore
  // yields "" and does not fall back to the raw's EXIF.
  return capture_date_text(value);
}

PhotoRow read_photo(SQLite::Database& conn, std::int64_t photo_id) {
  // The inner joins mean a photo whose job or organization row is missing is reported as not
  // found.
  SQLite::Statement q(conn,
                      "SELECT jp.file_path, jp.job_id, j.organization_id, j.external_id, j.name, "
                      "j.shoot_date, o.name FROM job_photos jp JOIN jobs j ON j.id = jp.job_id "
                      "JOIN organizations o ON o.id = j.organization_id WHERE jp.id = ?1");
  q.bind(1, static_cast<int64_t>(photo_id));
  if (!q.executeStep()) throw Error(fmt::format("photo {} not found", photo_id));
  PhotoRow row;
  row.file_path = q.getColumn(0).getString();
  row.job_id = q.getColumn(1).getInt64();
  row.job_external_id = q.getColumn(3).getString();
  row.job_name = q.getColumn(4).getString();
  row.shoot_date = db::column_opt_text(q, 5);
  row.organization = q.getColumn(6).getString();
  return row;
}

std::vector<SubjectRow> read_subjects(SQLite::Database& conn, std::int64_t job_id,
                                      std::int64_t photo_id) {
  // The left joins keep a subject that has no assignment in this job or no category, with those
  // columns NULL. Sorting by name without case fixes the order of list items and joined text.
  SQLite::Statement q(
      conn,
      "SELECT s.id, s.external_id, s.display_name, s.grade_or_year, s.team_or_group, s.notes, "
      "ja.stamp_value, ja.secondary_code, s.jersey_number, c.name AS category_name "
      "FROM photo_subjects ps JOIN subjects s ON s.id = ps.subject_id "
      "LEFT JOIN job_assignments ja ON ja.job_id = ?1 AND ja.subject_id = s.id "
      "LEFT JOIN categories c ON c.id = s.category_id "
      "WHERE ps.photo_id = ?2 ORDER BY s.display_name COLLATE NOCASE");
  q.bind(1, static_cast<int64_t>(job_id));
  q.bind(2, static_cast<int64_t>(photo_id));
  std::vector<SubjectRow> rows;
  while (q.executeStep()) {
    // Column 0 (the subject id) is skipped, and the assignment's stamp_value fills event_id.
    rows.push_back({opt(q, 1), opt(q, 2), opt(q, 3), opt(q, 4), opt(q, 5), opt(q, 6), opt(q, 7),
                    opt(q, 8), opt(q, 9)});
  }
  return rows;
}

struct Write {
  FieldTarget target;
  std::vector<std::string> items;  // list target: one per rendering; single: one text
};

// The cause becomes the inner error under the "exiftool failed for {path}" message.
Error write_failure(const std::string& path, const std::string& cause) {
  return Error::wrap(fmt::format("exiftool failed for {}", path), Error(cause));
}

}  // namespace

// Each target name maps to {"kind":"multi","values":[…]} or {"kind":"single","value":…}, depending
// on the value's multi flag.
std::string stamped_values_to_json(const StampedValues& values) {
  Json out = Json::object();
  for (const auto& [target, value] : values) {
    Json entry = Json::object();
    if (value.multi) {
      entry["kind"] = "multi";
      entry["values"] = value.values;
    } else {
      entry["kind"] = "single";
      entry["value"] = value.value;
    }
    out[target] = std::move(entry);
  }
  // Uses the same compact, UTF-8, replace-on-invalid output as the template sets.
  return out.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// Scans left to right. "{name}" with a valid token name is replaced by its value, or by nothing
// when the map lacks it. A "{" with no later "}", or one enclosing an invalid name, is copied
// literally, so "a{b" stays "a{b".
std::string render_template(std::string_view text,
                            const std::map<std::string, std::string, std::less<>>& tokens) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto name = text.substr(i + 1, close - i - 1);
        if (is_token_name(name)) {
          auto it = tokens.find(name);
          if (it != tokens.end()) out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Drops everything from 'T' on and splits the rest on '-'. "2024-03-05T09:00" gives "03/05/2024";
// text that does not split into three pieces, such as "March 5", is returned whole.
std::string format_shoot_date(std::string_view stored) {
  auto date = stored.substr(0, stored.find('T'));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto dash = date.find('-', start);
    pieces.push_back(date.substr(start, dash == std::string_view::npos ? date.npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The pieces are not checked for digits: "a-b-c" gives "b/c/a".
  if (pieces.size() != 3) return std::string(stored);
  return fmt::format("{}/{}/{}", pieces[1], pieces[2], pieces[0]);
}

// Removes the text after the last dot: "a.b.jpg" gives "a.b". A leading dot is not an extension,
// so ".jpg" stays ".jpg", and "" stays "".
std::string filename_without_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

StampedValues resolve_and_write_photo(db::DbPool& pool, const fs::path& exiftool,
                                      std::int64_t photo_id) {
  // The writer lock does not nest, and nothing may hold it while ExifTool runs.
  assert(!pool.writer_held_by_this_thread() &&
         "resolve_and_write_photo called with the writer held");
  PhotoRow photo;
  std::vector<SubjectRow> subjects;
  {
    // Both reads share one lock scope, which ends before effective_templates_for_job takes the
    // writer again.
    auto w = pool.writer();
    photo = read_photo(*w, photo_id);
    subjects = read_subjects(*w, photo.job_id, photo_id);
  }
  // Fails before the template set is even read.
  if (subjects.empty()) {
    throw Error(fmt::format("photo {} has no assigned subjects — nothing to embed", photo_id));
  }
  TemplateSet set = effective_templates_for_job(pool, photo.job_id).set;

  std::vector<const FieldTemplate*> kept;
  bool wants_capture_date = false;
  for (const auto& field : set.fields) {
    // Disabled and whitespace-only templates are dropped before rendering, so they cause no write
    // and no capture-date read.
    if (!field.enabled || utf8::trim(field.template_text).empty()) continue;
    kept.push_back(&field);
    // capture_date is the only token that costs an ExifTool run, so the file is read only when a
    // kept template names it.
    for (const auto& token : extract_tokens(field.template_text)) {
      wants_capture_date = wants_capture_date || token == "capture_date";
    }
  }

  const std::string& path = photo.file_path;
  auto kind = catalog::photo_kind_of(path);
  std::string file_name;
  // The file name is taken after the last '/' only for a UTF-8 path. Otherwise filename and
  // filename_no_ext render empty, as they do for "." and "..".
  if (utf8::is_valid(path)) {
    auto slash = path.rfind('/');
    file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file_name == "." || file_name == "..") file_name.clear();
  }
  std::string capture_date;
  // Unsupported files skip the read; they fail further down once rendering shows there is
  // something to write.
  if (wants_capture_date && kind != catalog::PhotoKind::Unsupported) {
    capture_date = read_capture_date(exiftool, path, kind);
  }

  std::vector<Write> writes;
  for (const FieldTemplate* field : kept) {
    std::vector<std::string> renderings;
    for (const auto& s : subjects) {
      // Built fresh for every subject: nothing of one subject can leak into the next.
      TokenMap tokens{
          {"person_id", s.external_id},
          {"person_name", s.display_name},
          {"grade", s.grade},
          {"team", s.team},
          {"notes", s.notes},
          {"jersey_number", s.jersey_number},
          {"category", s.category},
          {"event_id", s.event_id},
          {"secondary_code", s.secondary_code},
          {"job_id", photo.job_external_id},
          {"job_name", photo.job_name},
          {"organization", photo.organization},
          {"shoot_date", photo.shoot_date ? format_shoot_date(*photo.shoot_date) : ""},
          {"shoot_date_iso", photo.shoot_date.value_or("")},
          {"filename", file_name},
          {"filename_no_ext", filename_without_extension(file_name)},
          {"capture_date", capture_date},
      };
      auto text = render_template(field->template_text, tokens);
      // An empty rendering is dropped, so a subject whose tokens are all empty adds no list item
      // and no extra joiner.
      if (!text.empty()) renderings.push_back(std::move(text));
    }
    if (renderings.empty()) continue;
    if (tag_of(field->target).list) {
      writes.push_back({field->target, std::move(renderings)});
    } else {
      // Renderings "Ann" and "Bob" with joiner "; " give "Ann; Bob".
      std::string joined;
      for (std::size_t i = 0; i < renderings.size(); ++i) {
        if (i > 0) joined += set.joiner;
        joined += renderings[i];
      }
      writes.push_back({field->target, {std::move(joined)}});
    }
  }
  // This check comes before the file-kind check, so "nothing to write" wins over "unsupported file
  // extension".
  if (writes.empty()) throw Error("no enabled fields resolved to a value — nothing to write");

  if (kind == catalog::PhotoKind::Unsupported) {
    throw write_failure(path, fmt::format("unsupported file extension for {}", path));
  }

  // The command, and what each value becomes in the file.
  const bool iptc = exif::photo_holds_iptc(path, kind);
  auto logger = log::target("tessary_desktop_lib::templates");
  std::error_code ec;
  // ExifTool gets the absolute path, while messages and tag lookups keep the stored one.
  std::string absolute = fs::absolute(path, ec).string();
  if (ec) throw write_failure(path, fmt::format("{} (os error {})", ec.message(), ec.value()));
  // -overwrite_original replaces the file without keeping a backup, and -codedcharacterset=utf8
  // marks IPTC text as UTF-8.
  exif::ExifToolCommand command{
      {"-overwrite_original", "-codedcharacterset=utf8", "-charset", "filename=utf8"},
      {},
      {},
      absolute};
  StampedValues stamped;
  for (auto& write : writes) {
    TargetTag target = tag_of(write.target);
    auto tag = exif::tag_for_photo(target.tag, path, kind);
    // A target the file kind cannot hold fails the whole call before anything is written.
    if (!tag) throw write_failure(path, fmt::format("cannot write {} to {}", target.tag, path));
    bool cut = false;
    for (auto& item : write.items) {
      // An embedded NUL aborts the whole command before ExifTool runs, so the file stays
      // unchanged.
      if (item.find('\0') != std::string::npos) {
        throw write_failure(
            path, fmt::format("invalid value for {}: contains a NUL character", target.tag));
      }
      // The full value goes into the command; only the returned record is cut below, so it matches
      // what ExifTool stores.
      command.assignments.push_back({*tag, item});
      // A 70-byte Keywords item in a file with IPTC is recorded as its first 64 bytes, with any
      // split character's bytes shown as '.'.
      if (iptc && target.iptc_limit && item.size() > target.iptc_limit) {
        item = iptc_cut(item, target.iptc_limit);
        cut = true;
      }
    }
    if (cut) {
      logger->warn("photo {} ({}): {} exceeds the IPTC length limit of {} bytes; written cut short",
                   photo_id, path, target.tag, target.iptc_limit);
    }
    StampedValue value;
    value.multi = target.list;
    if (target.list) {
      // Two fields with one list target both land in the file: the record holds both.
      auto it = stamped.find(std::string(target_name(write.target)));
      // Items from an earlier field with the same list target are kept ahead of this field's
      // items.
      if (it != stamped.end()) value.values = it->second.values;
      value.values.insert(value.values.end(), write.items.begin(), write.items.end());
    } else {
      // For a single target, a later field with the same target replaces the recorded text, though
      // both assignments stay in the command.
      value.value = write.items.front();
    }
    stamped[std::string(target_name(write.target))] = std::move(value);
  }

  // The runner is built only after every check, so any earlier failure leaves the file untouched.
  exif::ExifToolRunner runner(exiftool, exif::ExifToolConfig::None);
  auto outcome = exif::write_photo(runner, std::move(command), kind);
  // A spawn failure gets an extra level of context; any other fault that kept ExifTool from
  // running is reported directly.
  if (!outcome.ran) {
    const std::string& fault = outcome.fault;
    constexpr std::string_view spawn = "spawn failed: ";
    if (fault.starts_with(spawn)) {
      throw Error::wrap(fmt::format("exiftool failed for {}", path),
                        Error::wrap(fmt::format("spawning exiftool for {}", path),
                                    Error(fault.substr(spawn.size()))));
    }
    throw write_failure(path, fmt::format("exiftool failed: {}", fault));
  }
  // ExifTool ran but failed; its stderr, decoded lossily, becomes the cause.
  if (outcome.status != 0) {
    throw write_failure(path, fmt::format("exiftool failed: {}", utf8::lossy(outcome.err)));
  }
  // The record reflects only what this single successful command wrote.
  return stamped;
}

}  // namespace tessary::templates
