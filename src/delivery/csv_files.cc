/*
 * Writes the delivery history as a CSV report. Each send becomes one row per file outcome, read
 * from its stored outcomes JSON. When none can be read, the rows come from its requested paths,
 * marked with the send's status. A send with neither gets a single row with empty file columns and
 * "0" bytes. Text from outside goes through outside_text, and the finished text is written to the
 * file atomically. write_csv_row gives other reports the same records with CRLF endings.
 */
#include "delivery/csv_files.h"

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "catalog/atomic_file.h"
#include "core/csv.h"
#include "core/error.h"
#include "ipc/payload.h"
#include "people/subjects_csv.h"

namespace tessary::delivery {
namespace {

constexpr std::string_view kHeader =
    "send_id,started_at,finished_at,destination_name,destination_host,send_status,source_path,"
    "filename,bytes,file_status,error\n";

// Index 0 to 3 matches source_path, bytes, ok and error. bytes must be an unsigned JSON number, so
// a negative or fractional value refuses the entry.
bool read_outcome_value(const ipc::Json& v, int index, ftp::StoredOutcome& out) {
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      out.source_path = v.get<std::string>();
      return true;
    case 1:
      if (!v.is_number_unsigned()) return false;
      out.bytes = v.get<std::uint64_t>();
      return true;
    case 2:
      if (!v.is_boolean()) return false;
      out.ok = v.get<bool>();
      return true;
    default:
      if (v.is_null()) {
        out.error.reset();
      } else if (v.is_string()) {
        out.error = v.get<std::string>();
      } else {
        return false;
      }
      return true;
  }
}

std::optional<ftp::StoredOutcome> read_outcome(const ipc::Json& e) {
  ftp::StoredOutcome o;
  // The array form is positional and needs exactly four values.
  if (e.is_array()) {
    if (e.size() != 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      if (!read_outcome_value(e[static_cast<std::size_t>(i)], i, o)) return std::nullopt;
    }
    return o;
  }
  if (!e.is_object()) return std::nullopt;
  static constexpr std::string_view kFields[] = {"source_path", "bytes", "ok", "error"};
  bool has_path = false;
  for (const auto& [key, value] : e.items()) {
    if (ipc::is_marker_key(key)) return std::nullopt;  // a key given twice
    for (int i = 0; i < 4; ++i) {
      if (key != kFields[i]) continue;
      if (!read_outcome_value(value, i, o)) return std::nullopt;
      // The object form needs source_path; the other fields keep their defaults when absent, and
      // unknown keys are ignored.
      has_path = has_path || i == 0;
    }
  }
  if (!has_path) return std::nullopt;
  return o;
}

// Any non-array payload, or any element that is not a string, empties the whole list.
std::vector<std::string> requested_paths(const std::string& text) {
  try {
    const ipc::Json parsed = ipc::parse_payload(text);
    if (!parsed.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& p : parsed) {
      if (!p.is_string()) return {};
      out.push_back(p.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// A plain decimal number ("-3", "12.5") is data, not a formula: it stays as it is.
bool plain_number(std::string_view s) {
  // "-3" and "12.5" are plain; "." has no digit, "1.2.3" has a second point, and "+" alone has no
  // digit, so none of those three is plain.
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      digits = true;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

// Names and paths come from cards, rosters and servers: keep spreadsheets from taking
// them for formulas.
std::string outside_text(std::string_view s) {
  // Plain numbers stay untouched, so a leading '-' on "-3" is not escaped.
  return plain_number(s) ? std::string(s) : people::csv_safe_field(s);
}

}  // namespace

// One unreadable entry discards the whole list.
std::optional<std::vector<ftp::StoredOutcome>> parse_stored_outcomes(std::string_view text) {
  ipc::Json parsed;
  try {
    parsed = ipc::parse_payload(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed.is_array()) return std::nullopt;
  std::vector<ftp::StoredOutcome> out;
  for (const auto& e : parsed) {
    auto o = read_outcome(e);
    if (!o) return std::nullopt;
    out.push_back(std::move(*o));
  }
  return out;
}

// The last non-empty part of the path: "a/b/c.jpg" gives "c.jpg", "dir/" gives "dir", "./x" gives
// "x". A path ending in ".." or ".", or an empty path, is returned whole. The `<=` bound lets the
// part after the last slash be read.
std::string csv_file_name(std::string_view source_path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= source_path.size()) {
    std::size_t end = source_path.find('/', start);
    if (end == std::string_view::npos) end = source_path.size();
    const std::string_view part = source_path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !kept.empty())) kept.push_back(part);
    start = end + 1;
  }
  if (kept.empty() || kept.back() == "." || kept.back() == "..") return std::string(source_path);
  return std::string(kept.back());
}

void write_delivery_csv(const std::filesystem::path& path, const std::vector<FtpSend>& sends) {
  std::string text(kHeader);
  for (const auto& s : sends) {
    std::vector<ftp::StoredOutcome> outcomes =
        parse_stored_outcomes(s.outcomes_json).value_or(std::vector<ftp::StoredOutcome>{});
    if (outcomes.empty()) {
      for (auto& p : requested_paths(s.file_paths_json)) {
        ftp::StoredOutcome o;
        o.source_path = std::move(p);
        // Each requested path counts as ok only when the send's status is "success"; its bytes
        // stay 0.
        o.ok = s.status == "success";
        outcomes.push_back(std::move(o));
      }
    }
    const std::string id = std::to_string(s.id);
    const std::string dest_name = outside_text(s.destination_name);
    const std::string dest_host = outside_text(s.destination_host);
    // An unfinished send gets an empty finished_at.
    const std::string_view finished = s.finished_at ? std::string_view(*s.finished_at) : "";
    if (outcomes.empty()) {
      csv::write_record(
          text, {id, s.started_at, finished, dest_name, dest_host, s.status, "", "", "0", "", ""});
      continue;
    }
    for (const auto& o : outcomes) {
      const std::string source = outside_text(o.source_path);
      const std::string name = outside_text(csv_file_name(o.source_path));
      const std::string bytes = std::to_string(o.bytes);
      const std::string error = o.error ? outside_text(*o.error) : std::string();
      csv::write_record(text, {id, s.started_at, finished, dest_name, dest_host, s.status, source,
                               name, bytes, o.ok ? "ok" : "failed", error});
    }
  }
  // ec is not checked; a directory that could not be made surfaces as the write error below.
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  try {
    catalog::write_file_atomically(path, text);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("creating {}", path.string()), e);
  }
}

void write_csv_row(std::string& out, const std::vector<std::string>& fields) {
  // The shared writer quotes a record of one empty field; a report writes it as it is.
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\r\n";
    return;
  }
  csv::write_record(out, {fields.begin(), fields.end()});
  // Inserts '\r' before the record's final newline, giving CRLF.
  out.insert(out.size() - 1, "\r");
}

}  // namespace tessary::delivery
