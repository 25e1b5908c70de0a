#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "spreadsheet/detail.h"

namespace tessary::spreadsheet {

namespace {
using Opener = std::unique_ptr<Workbook> (*)(const detail::Source&);

Opener opener(Format f) {
  switch (f) {
    case Format::Xls:
      return detail::open_xls;
    case Format::Xlsx:
      return detail::open_xlsx;
    case Format::Xlsb:
      return detail::open_xlsb;
    case Format::Ods:
      return detail::open_ods;
  }
  return detail::open_xlsx;
}
}  // namespace

std::unique_ptr<Workbook> open(const std::filesystem::path& path) {
  // Only regular files: a FIFO or device behind a workbook name would block the reader.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    throw Error(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  detail::Source source{path, nullptr};
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "xls") return detail::open_xls(source);
  if (ext == "xlsx" || ext == "xlsm") return detail::open_xlsx(source);
  if (ext == "xlsb") return detail::open_xlsb(source);
  if (ext == "ods") return detail::open_ods(source);
  // Unknown or oddly cased extension: try each format by content. A file that is plainly
  // one format but cannot be read for a stated reason (encrypted, too old) says so.
  for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
    try {
      return opener(f)(source);
    } catch (const detail::Unsupported&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  throw Error("Cannot detect file format");
}

std::unique_ptr<Workbook> open_bytes(Format format, std::string bytes) {
  detail::Source source{{}, std::make_shared<const std::string>(std::move(bytes))};
  return opener(format)(source);
}

}  // namespace tessary::spreadsheet
