// The real command table on a real application state, with short ways to write a roster
// file, import it through the dispatcher and build the rows the import should answer.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_fixture.h"

namespace tessary::testing {

class ImportFixture : public ::testing::Test, public CommandFixture {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  ipc::Json import_ok(const std::string& path) {
    auto r = call("roster_import_read", {{"path", path}});
    EXPECT_TRUE(r.ok) << path << ": " << r.value;
    return r.value;
  }

  std::string import_error(const std::string& path) {
    auto r = call("roster_import_read", {{"path", path}});
    EXPECT_FALSE(r.ok) << path << ": " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  // A row with every key in order: the given fields set, the rest null.
  static ipc::Json row(const std::vector<std::pair<std::string, ipc::Json>>& set,
                       const std::vector<std::string>& cols = {}) {
    static const char* const kKeys[] = {"shortcode", "name",     "first_name", "last_name",
                                        "jersey",    "position", "team",       "conf",
                                        "league",    "prefix",   "suffix"};
    ipc::Json out = ipc::Json::object();
    for (const char* k : kKeys) out[k] = nullptr;
    for (const auto& [k, v] : set) {
      EXPECT_TRUE(out.contains(k)) << k;
      out[k] = v;
    }
    out["cols"] = cols;
    return out;
  }

  // A header-less row: shortcode, and the cells after it as `cols` (name from the first).
  static ipc::Json positional(const ipc::Json& shortcode, const std::vector<std::string>& cols) {
    ipc::Json name = !cols.empty() && !cols.front().empty() ? ipc::Json(cols.front()) : nullptr;
    return row({{"shortcode", shortcode}, {"name", name}}, cols);
  }

  static ipc::Json result(const std::string& kind, const std::vector<std::string>& headers,
                          const std::vector<ipc::Json>& rows) {
    ipc::Json out = ipc::Json::object();
    out["source_kind"] = kind;
    out["headers"] = headers;
    out["rows"] = rows;
    return out;
  }

  TempDir dir_;
};

}  // namespace tessary::testing
