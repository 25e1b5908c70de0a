// Reading back what the catalog wrote into exported files, with ExifTool and, as an
// independent reader, Exiv2's command-line tool.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/exiftool_fixtures.h"

namespace tessary::testing {

// ExifTool's -j answer for one file: group-qualified tag -> value (lists stay arrays).
inline nlohmann::json exiftool_tags(const std::filesystem::path& file) {
  auto r = platform::run_process(
      {exiftool_program().string(), "-j", "-G1", "-XMP-iptcExt:PersonInImage", "-XMP-dc:Subject",
       "-IPTC:Keywords", "-ExifIFD:DateTimeOriginal", "--", file.string()},
      {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_array() || j.empty()) return nlohmann::json::object();
  j[0].erase("SourceFile");
  return j[0];
}

// Exiv2's values by key; a repeated key (IPTC keywords) gives one entry per value, an XMP
// bag one entry with its items joined by ", ".
inline std::multimap<std::string, std::string> exiv2_tags(const std::filesystem::path& file) {
  auto r = platform::run_process(
      {"exiv2", "-Pkv", "-K", "Xmp.iptcExt.PersonInImage", "-K", "Xmp.dc.subject", "-K",
       "Iptc.Application2.Keywords", "-K", "Exif.Photo.DateTimeOriginal", file.string()},
      {}, {}, std::chrono::seconds(60));
  std::multimap<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', space);
    out.emplace(line.substr(0, space), value == std::string::npos ? "" : line.substr(value));
  }
  return out;
}

}  // namespace tessary::testing
