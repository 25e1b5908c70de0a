#include "rosters/export.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "catalog/atomic_file.h"
#include "core/error.h"

namespace tessary::rosters {
namespace {

// The widest a column can be, 255 character units as stored in the file. The writer
// stores a width w as (round(w * 7) + 5) / 7 (7 pixels a character, 5 of padding), so
// this is the largest width it stores as exactly 255.
constexpr double kMaxColumnWidth = 1780.0 / 7;
// Room left beside the widest text (the header's bold font included).
constexpr double kColumnMargin = 2;

// Next code point of `s` at `i`; an invalid byte reads as itself (U+0080..U+00FF) and
// advances one byte, so every byte is counted somewhere.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

struct Range {
  char32_t first, last;
};

// East Asian wide and full-width blocks, and the emoji blocks shown two cells wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Combining marks and zero-width characters: no cell of their own.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

bool in_ranges(char32_t cp, const Range* begin, const Range* end) {
  return std::any_of(begin, end, [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// Excel and the readers decode "_xHHHH_" in a string as the character U+HHHH; a cell that
// holds such text literally gets its "_" written as "_x005F_" so it reads back unchanged.
std::string protect_escapes(const std::string& text) {
  if (text.find("_x") == std::string::npos) return text;
  auto is_escape = [&](std::size_t i) {
    if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') {
      return false;
    }
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (std::isxdigit(static_cast<unsigned char>(text[k])) == 0) return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_escape(i)) out += "_x005F";
    out += text[i];
  }
  return out;
}

struct WorkbookFree {
  // Frees the workbook without writing anything.
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// A NUL would cut the name the system opens short of the name the user picked, and the
// file would land elsewhere. The message shows it as \0, since a raw NUL ends the text.
void refuse_nul(std::string_view prefix, const std::string& path) {
  if (path.find('\0') == std::string::npos) return;
  std::string shown;
  for (char ch : path) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
  throw Error(fmt::format("{} {}: file name contained an unexpected NUL byte", prefix, shown));
}

}  // namespace

void write_tsv_line(std::string& out, const ExportRow& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += '\t';
    for (char c : cells[i]) out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
  }
  out += '\n';
}

std::string roster_tsv(const ExportRow& header, const std::vector<ExportRow>& rows) {
  std::string out;
  if (!header.empty()) write_tsv_line(out, header);
  for (const auto& row : rows) write_tsv_line(out, row);
  return out;
}

void export_roster_tsv(const std::string& path, const ExportRow& header,
                       const std::vector<ExportRow>& rows) {
  if (path.empty()) throw Error("TSV path is empty");
  refuse_nul("write", path);
  catalog::write_file_atomically(path, roster_tsv(header, rows));
}

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = next_code_point(utf8, i);
    if (in_ranges(cp, std::begin(kZero), std::end(kZero))) continue;
    width += in_ranges(cp, std::begin(kWide), std::end(kWide)) ? 2 : 1;
  }
  return width;
}

double xlsx_column_width(std::size_t text_width) {
  return std::min(kMaxColumnWidth, static_cast<double>(text_width) + kColumnMargin);
}

void write_roster_xlsx(const std::string& path, const ExportRow& header,
                       const std::vector<ExportRow>& rows) {
  if (path.empty()) throw Error("XLSX path is empty");
  auto save_error = [&path](const std::string& reason) {
    return Error(fmt::format("save xlsx {}: {}", path, reason));
  };
  refuse_nul("save xlsx", path);

  const std::filesystem::path target(path);
  const std::filesystem::path tmp = catalog::temporary_sibling(target);
  std::unique_ptr<lxw_workbook, WorkbookFree> wb(workbook_new(tmp.c_str()));
  if (!wb) throw save_error(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  lxw_worksheet* sheet = workbook_add_worksheet(wb.get(), nullptr);
  lxw_format* bold = workbook_add_format(wb.get());
  if (sheet == nullptr || bold == nullptr) {
    throw save_error(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  }
  format_set_bold(bold);

  std::vector<std::size_t> widths;
  auto measure = [&widths](std::size_t col, const std::string& text) {
    if (text.empty()) return;
    if (widths.size() <= col) widths.resize(col + 1, 0);
    widths[col] = std::max(widths[col], display_width(text));
  };

  const bool has_header = !header.empty();
  for (std::size_t i = 0; i < header.size(); ++i) {
    lxw_error rc = LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
    if (i < LXW_COL_MAX) {
      rc = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(i),
                                  protect_escapes(header[i]).c_str(), bold);
    }
    if (rc != LXW_NO_ERROR) throw Error(fmt::format("xlsx header col {}: {}", i, lxw_strerror(rc)));
    measure(i, header[i]);
  }
  const std::size_t first_row = has_header ? 1 : 0;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const std::size_t sheet_row = first_row + n;
    for (std::size_t i = 0; i < rows[n].size(); ++i) {
      lxw_error rc = LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
      if (sheet_row < LXW_ROW_MAX && i < LXW_COL_MAX) {
        // An empty text with no format writes no cell at all.
        rc = worksheet_write_string(sheet, static_cast<lxw_row_t>(sheet_row),
                                    static_cast<lxw_col_t>(i), protect_escapes(rows[n][i]).c_str(),
                                    nullptr);
      }
      if (rc != LXW_NO_ERROR) {
        throw Error(fmt::format("xlsx row {} col {}: {}", n, i, lxw_strerror(rc)));
      }
      measure(i, rows[n][i]);
    }
  }
  for (std::size_t col = 0; col < widths.size(); ++col) {
    if (widths[col] == 0) continue;
    const auto c = static_cast<lxw_col_t>(col);
    worksheet_set_column(sheet, c, c, xlsx_column_width(widths[col]), nullptr);
  }

  lxw_error rc = workbook_close(wb.release());
  if (rc != LXW_NO_ERROR) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw save_error(rc == LXW_ERROR_CREATING_XLSX_FILE && err != 0
                         ? fmt::format("{}: {}", lxw_strerror(rc), os_error_text(err))
                         : std::string(lxw_strerror(rc)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw save_error(os_error_text(err));
  }
}

}  // namespace tessary::rosters
