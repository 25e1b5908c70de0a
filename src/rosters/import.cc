#include "rosters/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8.h"

namespace tessary::rosters {
namespace {

using spreadsheet::Cell;
using spreadsheet::CellError;
using spreadsheet::CellKind;

constexpr const char* kFieldNames[kImportFieldCount] = {
    "shortcode", "name", "first_name", "last_name", "jersey", "position",
    "team",      "conf", "league",     "prefix",    "suffix",
};

struct Synonym {
  std::string_view name;
  ImportField field;
};

// Header names after normalisation (lower-cased, spaces, hyphens and underscores removed).
constexpr Synonym kSynonyms[] = {
    {"id", ImportField::Shortcode},        {"key", ImportField::Shortcode},
    {"code", ImportField::Shortcode},      {"abbr", ImportField::Shortcode},
    {"shortcode", ImportField::Shortcode}, {"name", ImportField::Name},
    {"player", ImportField::Name},         {"fullname", ImportField::Name},
    {"first", ImportField::FirstName},     {"firstname", ImportField::FirstName},
    {"givenname", ImportField::FirstName}, {"last", ImportField::LastName},
    {"surname", ImportField::LastName},    {"lastname", ImportField::LastName},
    {"familyname", ImportField::LastName}, {"no", ImportField::Jersey},
    {"num", ImportField::Jersey},          {"jersey", ImportField::Jersey},
    {"number", ImportField::Jersey},       {"jerseynumber", ImportField::Jersey},
    {"pos", ImportField::Position},        {"position", ImportField::Position},
    {"team", ImportField::Team},           {"club", ImportField::Team},
    {"school", ImportField::Team},         {"conf", ImportField::Conf},
    {"division", ImportField::Conf},       {"conference", ImportField::Conf},
    {"league", ImportField::League},       {"prefix", ImportField::Prefix},
    {"suffix", ImportField::Suffix},
};

std::string_view error_name(CellError e) {
  switch (e) {
    case CellError::Div0:
      return "Div0";
    case CellError::NA:
      return "NA";
    case CellError::Name:
      return "Name";
    case CellError::Null:
      return "Null";
    case CellError::Num:
      return "Num";
    case CellError::Ref:
      return "Ref";
    case CellError::Value:
      return "Value";
    case CellError::GettingData:
      return "GettingData";
  }
  return "Value";
}

// The shortest text that reads back as the same double, in plain notation.
std::string plain_number(double v) {
  char buf[400];  // the widest fixed form of a double is 309 integral digits plus a sign
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string float_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));  // -0.0 gives "0"
  }
  return plain_number(v);
}

std::optional<std::string> trimmed_or_null(std::string_view cell) {
  std::string_view t = utf8::trim(cell);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// As above, taking the cell's own text instead of copying it.
std::optional<std::string> take_trimmed_or_null(std::string& cell) {
  std::string_view t = utf8::trim(cell);
  if (t.empty()) return std::nullopt;
  const size_t from = static_cast<size_t>(t.data() - cell.data());
  cell.resize(from + t.size());
  cell.erase(0, from);
  return std::move(cell);
}

// The cell texts of one line, cut at `delim`. A line without a double quote is cut plainly.
// Otherwise quotes switch quoting on and off and are not part of the cell; "" inside quotes
// is one quote. With commas a quote anywhere switches quoting on; with TABs only a quote
// that starts a cell does, so a TAB file's 6'2" stays one cell.
std::vector<std::string> split_line(std::string_view line, char delim) {
  std::vector<std::string> cells;
  if (line.find('"') == std::string_view::npos) {
    size_t start = 0;
    for (;;) {
      size_t at = line.find(delim, start);
      if (at == std::string_view::npos) {
        cells.emplace_back(line.substr(start));
        return cells;
      }
      cells.emplace_back(line.substr(start, at - start));
      start = at + 1;
    }
  }
  const bool quote_only_at_start = delim == '\t';
  std::string cell;
  bool quoted = false;
  bool cell_started = false;  // a character of this cell, a quote included, has been read
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell.push_back(ch);
      }
      continue;
    }
    if (ch == '"' && !(quote_only_at_start && cell_started)) {
      quoted = true;
      cell_started = true;
    } else if (ch == delim) {
      cells.push_back(std::move(cell));
      cell.clear();
      cell_started = false;
    } else {
      cell.push_back(ch);
      cell_started = true;
    }
  }
  cells.push_back(std::move(cell));
  return cells;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The whole text file. FIFOs and devices are refused before anything is read from them,
// and opening does not wait for a FIFO's writer.
std::string read_text_file(const std::string& path) {
  auto fail = [&path](const std::string& why) {
    return Error(fmt::format("read {}: {}", path, why));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw fail(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) throw fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  const auto too_large = [&] { return fail("file is larger than 64 MiB"); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportTextBytes) throw too_large();
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // The file grew while it was read.
      if (bytes.size() > kMaxImportTextBytes) throw too_large();
      bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxImportTextBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > kMaxImportTextBytes) throw too_large();
  bytes.resize(have);
  if (!utf8::is_valid(bytes)) throw fail("stream did not contain valid UTF-8");
  return bytes;
}

RosterImport read_text_roster(const std::string& path) {
  const std::string text = read_text_file(path);
  TextRows rows = split_delimited_text(text);
  if (rows.empty()) throw Error("file is empty");
  return map_roster_rows("tsv", std::move(rows));
}

RosterImport read_workbook_roster(const std::string& path) {
  std::unique_ptr<spreadsheet::Workbook> book;
  try {
    book = spreadsheet::open(path);
  } catch (const std::exception& e) {
    throw Error(fmt::format("open xlsx {}: {}", path, e.what()));
  }
  if (book->sheets().empty()) throw Error("workbook has no sheets");
  const std::string& sheet = book->sheets().front().name;
  TextRows rows;
  try {
    rows = sheet_rows_to_text(book->read(0));
  } catch (const std::exception& e) {
    throw Error(fmt::format("read sheet '{}': {}", sheet, e.what()));
  }
  if (rows.empty()) throw Error(fmt::format("sheet '{}' is empty", sheet));
  return map_roster_rows("xlsx", std::move(rows));
}

}  // namespace

std::string cell_text(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::Empty:
      return {};
    case CellKind::Text:
    case CellKind::DateTimeIso:
      return std::string(cell.text());
    case CellKind::Int:
      return std::to_string(cell.integer());
    case CellKind::Float:
      return float_text(cell.number());
    case CellKind::DateTime:
      return plain_number(cell.number());
    case CellKind::Bool:
      return cell.boolean() ? "true" : "false";
    case CellKind::Error:
      return fmt::format("#{}", error_name(cell.error()));
  }
  return {};
}

TextRows sheet_rows_to_text(const spreadsheet::Range& range) {
  TextRows out;
  out.reserve(range.kept_rows());
  for (uint32_t r = 0; r < range.height(); ++r) {
    const Cell* cells = range.row(r);
    if (cells == nullptr) continue;
    // A text cell holding "" is not empty, so a row of such cells is kept.
    bool any = false;
    for (uint32_t c = 0; c < range.width() && !any; ++c) any = !cells[c].empty();
    if (!any) continue;
    std::vector<std::string> texts;
    texts.reserve(range.width());
    for (uint32_t c = 0; c < range.width(); ++c) texts.push_back(cell_text(cells[c]));
    out.push_back(std::move(texts));
  }
  return out;
}

TextRows split_delimited_text(std::string_view text) {
  // Spreadsheet programs put a byte-order mark in front of "CSV UTF-8"; left in place it
  // would hide a header's first name.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::trim(line).empty()) lines.push_back(line);
    start = next;
  }
  TextRows rows;
  if (lines.empty()) return rows;
  const char delim = lines.front().find('\t') != std::string_view::npos ? '\t' : ',';
  rows.reserve(lines.size());
  for (std::string_view line : lines) rows.push_back(split_line(line, delim));
  return rows;
}

std::string lower_text(std::string_view text) {
  return utf8::lower(text);
}

RosterImportColumns map_roster_import_header(const std::vector<std::string>& cells) {
  RosterImportColumns columns;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string key = lower_text(utf8::trim(cells[i]));
    std::erase_if(key, [](char ch) { return ch == ' ' || ch == '-' || ch == '_'; });
    for (const auto& s : kSynonyms) {
      if (s.name != key) continue;
      auto& slot = columns.column[static_cast<size_t>(s.field)];
      if (!slot) slot = i;  // the first column under a field's name wins
      break;
    }
  }
  return columns;
}

RosterImportRow read_mapped_roster_row(std::vector<std::string>&& cells,
                                       const RosterImportColumns& columns) {
  // Each column fills one field at most, so its text is taken rather than copied.
  RosterImportRow row;
  for (size_t f = 0; f < kImportFieldCount; ++f) {
    const auto& col = columns.column[f];
    if (col && *col < cells.size()) row.field[f] = take_trimmed_or_null(cells[*col]);
  }
  return row;
}

RosterImportRow read_mapped_roster_row(const std::vector<std::string>& cells,
                                       const RosterImportColumns& columns) {
  return read_mapped_roster_row(std::vector<std::string>(cells), columns);
}

RosterImportRow read_positional_roster_row(const std::vector<std::string>& cells) {
  RosterImportRow row;
  if (cells.empty()) return row;
  row.field[static_cast<size_t>(ImportField::Shortcode)] = trimmed_or_null(cells[0]);
  const size_t n = std::min<size_t>(cells.size() - 1, 5);
  for (size_t i = 1; i <= n; ++i) row.cols.emplace_back(utf8::trim(cells[i]));
  if (!row.cols.empty() && !row.cols.front().empty()) {
    row.field[static_cast<size_t>(ImportField::Name)] = row.cols.front();
  }
  return row;
}

RosterImport map_roster_rows(std::string source_kind, TextRows&& rows) {
  RosterImport out;
  out.source_kind = std::move(source_kind);
  if (rows.empty()) return out;
  const RosterImportColumns columns = map_roster_import_header(rows.front());
  if (columns[ImportField::Shortcode]) {
    out.headers.reserve(rows.front().size());
    for (const auto& cell : rows.front()) out.headers.push_back(lower_text(utf8::trim(cell)));
    out.rows.reserve(rows.size() - 1);
    for (size_t i = 1; i < rows.size(); ++i) {
      out.rows.push_back(read_mapped_roster_row(std::move(rows[i]), columns));
    }
  } else {
    out.rows.reserve(rows.size());
    for (const auto& r : rows) out.rows.push_back(read_positional_roster_row(r));
  }
  return out;
}

RosterImport read_roster_file(const std::string& path) {
  if (path.empty()) throw Error("import path is empty");
  // The whole path's end decides, in any letter case; the file is opened as named.
  const std::string lower = lower_text(path);
  // A NUL would cut the name the system opens short of the name the user picked. The
  // message shows it as \0: a raw NUL would end the message text itself.
  const bool has_nul = path.find('\0') != std::string::npos;
  const auto nul_error = [&path](std::string_view prefix) {
    std::string shown;
    for (char ch : path) {
      if (ch == '\0') {
        shown += "\\0";
      } else {
        shown += ch;
      }
    }
    return Error(fmt::format("{} {}: file name contained an unexpected NUL byte", prefix, shown));
  };
  if (ends_with(lower, ".xlsx") || ends_with(lower, ".xls") || ends_with(lower, ".xlsm")) {
    if (has_nul) throw nul_error("open xlsx");
    return read_workbook_roster(path);
  }
  if (ends_with(lower, ".tsv") || ends_with(lower, ".csv") || ends_with(lower, ".txt")) {
    if (has_nul) throw nul_error("read");
    return read_text_roster(path);
  }
  throw Error(fmt::format("unsupported file type: {} (expected .tsv, .csv, .xlsx, .xls)", path));
}

ipc::Json to_json(RosterImport&& import) {
  ipc::Json rows = ipc::Json::array();
  rows.get_ref<ipc::Json::array_t&>().reserve(import.rows.size());
  for (auto& r : import.rows) {
    // The keys are distinct by construction: appended in order, without the ordered map's
    // lookup of each key. The texts are moved, not copied: a roster has tens of thousands.
    ipc::Json row = ipc::Json::object();
    auto& members =
        static_cast<ipc::Json::object_t::Container&>(row.get_ref<ipc::Json::object_t&>());
    members.reserve(kImportFieldCount + 1);
    for (size_t f = 0; f < kImportFieldCount; ++f) {
      auto& v = r.field[f];
      members.emplace_back(kFieldNames[f], v ? ipc::Json(std::move(*v)) : ipc::Json(nullptr));
    }
    members.emplace_back("cols", std::move(r.cols));
    rows.push_back(std::move(row));
  }
  ipc::Json out = ipc::Json::object();
  out["source_kind"] = std::move(import.source_kind);
  out["headers"] = std::move(import.headers);
  out["rows"] = std::move(rows);
  return out;
}

ipc::Json to_json(const RosterImport& import) {
  return to_json(RosterImport(import));
}

}  // namespace tessary::rosters
