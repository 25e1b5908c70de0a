// Reads a CSV file back with python3's csv module, an independent reader.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::testing {

// Runs python3's csv reader on the file and parses the JSON list of rows it prints, giving an
// independent check of the writer's quoting.
inline std::vector<std::vector<std::string>> python_csv_rows(const std::filesystem::path& file) {
  const std::string cmd =
      "python3 -c 'import csv,json,sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' "
      "'" +
      file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose returns the child's exit status, so a python failure, such as a missing file or bad
  // UTF-8, yields no rows instead of parsing partial output.
  if (pclose(p) != 0) return {};
  return nlohmann::json::parse(out).get<std::vector<std::vector<std::string>>>();
}

// Reads in binary mode so CRLF line ends reach the test unchanged and can be compared byte for
// byte.
inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tessary::testing
