/*
 * Builds the input files and measurements the spreadsheet tests use. write_zip and write_ole turn
 * a list of named parts into a zip archive or an OLE compound file, and xlsx_parts supplies the
 * minimal workbook XML parts to put in such a zip. Biff12 appends length-prefixed binary records
 * to its byte buffer, with static helpers that encode field values. measure reports the wall time
 * and peak memory growth of a callback from /proc. libreoffice_convert runs soffice to convert a
 * FODS document into other formats, caching the results in a folder named after the document's
 * hash.
 */
#include "spreadsheet/fixtures.h"

#include <fcntl.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tessary::spreadsheet::testing {

// Only the listed cells are compared; any others in the range are not checked.
void expect_cells(const Range& range, const std::vector<At>& cells) {
  for (const auto& c : cells) {
    EXPECT_EQ(range.at(c.row, c.col), c.cell) << "at row " << c.row << ", column " << c.col;
  }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Truncates any existing file; a failed open leaves the stream failed, so the check below also
  // covers it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // If the file cannot be opened, nothing is inserted and the result is an empty string, with no
  // exception.
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_zip(const std::filesystem::path& path, const Parts& parts) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : parts) {
    // With freep set to 0 libzip neither copies nor frees the buffer but reads it at zip_close, so
    // parts must outlive this call, which the const reference ensures.
    zip_source_t* src = zip_source_buffer(zip, content.data(), content.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier part instead of failing.
    if (!src || zip_file_add(zip, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The archive is only written here, so errors in the data show up at this point.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

void write_ole(const std::filesystem::path& path, const Parts& streams) {
  GError* error = nullptr;
  GsfOutput* file = gsf_output_stdio_new(path.c_str(), &error);
  if (!file) throw std::runtime_error("gsf_output_stdio_new failed");
  GsfOutfile* ole = gsf_outfile_msole_new(file);
  for (const auto& [name, content] : streams) {
    // FALSE creates a plain stream rather than a storage, so every part is a top-level stream of
    // the file.
    GsfOutput* s = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    gsf_output_write(s, content.size(), reinterpret_cast<const guint8*>(content.data()));
    gsf_output_close(s);
    g_object_unref(s);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  if (!gsf_output_is_closed(file)) gsf_output_close(file);  // closing the OLE file may close it
  g_object_unref(file);
}

// Sheet i, counting from 0, gets sheetId and relationship id i + 1 and the part
// xl/worksheets/sheet{i+1}.xml; the second sheet becomes sheetId 2, rId2, sheet2.xml. Names and
// cell XML go in as given, so they must already be valid XML.
Parts xlsx_parts(const std::vector<std::pair<std::string, std::string>>& sheets,
                 const std::string& shared_strings) {
  std::string book =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<workbook "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  Parts parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i].first,
                        i + 1, i + 1);
    rels += fmt::format(
        "<Relationship Id=\"rId{}\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
        i + 1, i + 1);
    parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet "
                       "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                       "<sheetData>" +
                           sheets[i].second + "</sheetData></worksheet>");
  }
  // The shared strings part and its relationship are added only when strings are given; the fixed
  // id "rIdS" cannot clash with the numbered sheet ids.
  if (!shared_strings.empty()) {
    rels +=
        "<Relationship Id=\"rIdS\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.emplace_back("xl/sharedStrings.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst "
                       "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                           shared_strings + "</sst>");
  }
  book += "</sheets></workbook>";
  rels += "</Relationships>";
  // Workbook and relationship parts come after the sheets in the list; write_zip adds them in this
  // order.
  parts.emplace_back("xl/workbook.xml", book);
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  // The package root relationship points readers at xl/workbook.xml.
  parts.emplace_back(
      "_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  return parts;
}

Biff12& Biff12::record(uint32_t type, const std::string& data) {
  // The record type is written 7 bits at a time, low bits first, with the high bit marking that
  // more bytes follow; type 0 gives a single zero byte.
  for (;;) {
    uint8_t b = type & 0x7F;
    type >>= 7;
    bytes_ += static_cast<char>(type ? (b | 0x80) : b);
    if (!type) break;
  }
  size_t size = data.size();
  // The length uses the same form: 200 bytes give 0xC8 (0x48 | 0x80) and then 0x01.
  for (;;) {
    uint8_t b = size & 0x7F;
    size >>= 7;
    bytes_ += static_cast<char>(size ? (b | 0x80) : b);
    if (!size) break;
  }
  bytes_ += data;
  // Returns itself so records can be chained.
  return *this;
}

std::string Biff12::u32(uint32_t v) {
  std::string s(4, '\0');
  // Little-endian: 0x01020304 gives the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string Biff12::f64(double v) {
  std::string s(8, '\0');
  // Copies the double in host byte order, which matches the file format only on little-endian
  // hosts.
  std::memcpy(s.data(), &v, 8);
  return s;
}

// A 4-byte character count, then each character followed by a zero byte: "ab" gives 02 00 00 00 61
// 00 62 00. This is correct UTF-16LE only for ASCII input.
std::string Biff12::wide(const std::string& ascii) {
  std::string s = u32(static_cast<uint32_t>(ascii.size()));
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

std::string Biff12::cell(uint32_t col) {
  // The column number followed by a zeroed second 32-bit field.
  return u32(col) + u32(0);
}

namespace {
uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of a line; stoull skips the spaces after the key and stops at the
    // " kB" suffix. A missing key gives 0.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}
}  // namespace

Cost measure(const std::function<void()>& work) {
  {
    // Resets the peak resident size to the current one.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  // Read after the reset, so the peak read later covers only this call.
  uint64_t before = status_kib("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  work();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  uint64_t peak = status_kib("VmHWM:");
  // The values are in KiB, hence the factor of 1024; when the peak does not rise above the
  // starting size the growth is reported as 0.
  return {took, peak > before ? (peak - before) * 1024 : 0};
}

std::vector<std::filesystem::path> libreoffice_convert(const std::string& fods,
                                                       const std::vector<std::string>& formats) {
  namespace fs = std::filesystem;
  // The folder is named by the text's hash as 16 hex digits, so runs converting the same document
  // share the cached outputs.
  auto dir = fs::path(TESSARY_BINARY_DIR) / "spreadsheet-fixtures" /
             fmt::format("{:016x}", std::hash<std::string>{}(fods));
  fs::create_directories(dir);
  // Test processes run in parallel; the first converts while the others wait here.
  int lock = ::open((dir / "lock").c_str(), O_CREAT | O_RDWR, 0644);
  // flock blocks until the lock is free and holds it until the descriptor is closed on either exit
  // path below.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    throw std::runtime_error("cannot lock " + dir.string());
  std::vector<fs::path> out;
  try {
    // Rewritten on every call while the lock is held, so soffice always converts the current text.
    write_file(dir / "book.fods", fods);
    tessary::testing::TempDir profile;  // a private LibreOffice user profile
    for (const auto& format : formats) {
      auto target = dir / ("book." + format);
      out.push_back(target);
      // Formats already converted are not converted again, but their paths are still returned.
      if (fs::exists(target)) continue;
      auto r = platform::Child::spawn({"soffice", "--headless", "--norestore",
                                       "-env:UserInstallation=file://" + profile.path().string(),
                                       "--convert-to", format, "--outdir", dir.string(),
                                       (dir / "book.fods").string()})
                   .communicate({}, std::chrono::minutes(3));
      // Both a failing exit and a missing output count as failure; the message includes soffice's
      // stdout and stderr.
      if (!r.success() || !fs::exists(target)) {
        throw std::runtime_error(
            fmt::format("soffice --convert-to {} failed: {}{}", format, r.out, r.err));
      }
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return out;
}

}  // namespace tessary::spreadsheet::testing
