// Reading a 10,000-row, 8-column roster: roster_import_read through the dispatcher against
// the reader alone on the same file.
//
//   bench_roster_import [rows=10000] [runs=5]
//
// XLSX (written with libxlsxwriter): the baseline opens the workbook and reads the first
// sheet into cells. CSV: the baseline reads the file and cuts lines and cells with a plain
// split. The best of `runs` is kept for each. Targets: import <= 1.5 x (XLSX) and <= 2 x
// (CSV) its baseline.
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.h"
#include "core/events.h"
#include "core/log.h"
#include "core/task_pools.h"
#include "dispatcher.h"
#include "platform/temp_dir.h"
#include "rosters/import.h"
#include "spreadsheet/workbook.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

constexpr int kColumns = 8;
const char* const kHeader[kColumns] = {"Code",     "Name",     "First Name", "Last Name",
                                       "Jersey #", "Position", "Team",       "League"};

std::string cell(int row, int col) {
  switch (col) {
    case 0:
      return fmt::format("P{:05}", row);
    case 1:
      return fmt::format("Player {} Lastname{}", row, row % 97);
    case 2:
      return fmt::format("Player {}", row);
    case 3:
      return fmt::format("Lastname{}", row % 97);
    case 4:
      return fmt::format("{:02}", row % 100);
    case 5:
      return row % 3 == 0 ? "Goalkeeper" : "Forward";
    case 6:
      return fmt::format("Team {}", row % 40);
    default:
      return "Premier League";
  }
}

void write_xlsx(const fs::path& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Roster");
  for (int c = 0; c < kColumns; ++c) worksheet_write_string(ws, 0, c, kHeader[c], nullptr);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      if (c == 4) {
        worksheet_write_number(ws, r, c, r % 100, nullptr);
      } else {
        worksheet_write_string(ws, r, c, cell(r, c).c_str(), nullptr);
      }
    }
  }
  if (workbook_close(wb) != LXW_NO_ERROR) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void write_csv(const fs::path& path, int rows) {
  std::string text;
  for (int c = 0; c < kColumns; ++c) text += fmt::format("{}{}", c ? "," : "", kHeader[c]);
  text += "\r\n";
  for (int r = 1; r <= rows; ++r) {
    for (int c = 0; c < kColumns; ++c) text += fmt::format("{}{}", c ? "," : "", cell(r, c));
    text += "\r\n";
  }
  std::ofstream(path, std::ios::binary) << text;
}

double best_of(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

size_t import_rows(Dispatcher& dispatcher, const fs::path& path) {
  std::promise<std::pair<bool, ipc::Json>> reply;
  Invocation inv;
  inv.command = "roster_import_read";
  inv.payload = ipc::Json{{"path", path.string()}};
  inv.resolve = [&reply](ipc::Json v) { reply.set_value({true, std::move(v)}); };
  inv.reject = [&reply](std::string e) { reply.set_value({false, ipc::Json(std::move(e))}); };
  auto answer = reply.get_future();
  dispatcher.dispatch(std::move(inv));
  auto [ok, value] = answer.get();
  if (!ok) {
    std::fprintf(stderr, "roster_import_read %s: %s\n", path.c_str(), value.dump().c_str());
    std::exit(1);
  }
  return value["rows"].size();
}

// The floor for a workbook: open it and read the first sheet into cells.
size_t read_workbook(const fs::path& path) {
  auto book = spreadsheet::open(path);
  return book->read(0).kept_rows();
}

// The floor for CSV: read the file, cut lines and cells with a plain split.
size_t split_csv(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> cells;
    size_t s = 0;
    for (;;) {
      size_t at = line.find(',', s);
      cells.emplace_back(line.substr(s, at == std::string_view::npos ? line.npos : at - s));
      if (at == std::string_view::npos) break;
      s = at + 1;
    }
    rows.push_back(std::move(cells));
    start = end + 1;
  }
  return rows.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  log::install_with_filter("warn");
  const fs::path dir = platform::private_temp_dir() / "roster-import-bench";
  fs::create_directories(dir);
  const fs::path xlsx = dir / "roster.xlsx", csv = dir / "roster.csv";
  write_xlsx(xlsx, rows);
  write_csv(csv, rows);

  RecordingEventSink events;
  TaskPools pools(2, 2);
  AppState app(events, pools);
  Dispatcher dispatcher(app, build_command_table());

  std::printf("%d rows x %d columns; best of %d runs\n", rows, kColumns, runs);
  std::printf("%-6s %12s %12s %12s %8s %8s\n", "file", "import ms", "no JSON ms", "floor ms",
              "ratio", "target");
  int failed = 0;
  for (const auto& [label, path, floor, target] :
       {std::tuple{"xlsx", xlsx, &read_workbook, 1.5}, std::tuple{"csv", csv, &split_csv, 2.0}}) {
    if (import_rows(dispatcher, path) != static_cast<size_t>(rows)) {
      std::fprintf(stderr, "%s: wrong row count\n", label);
      return 1;
    }
    const double t_import = best_of(runs, [&] { import_rows(dispatcher, path); });
    // The same reading and mapping without the JSON answer, to show where the time goes.
    const double t_read =
        best_of(runs, [&, path = path] { rosters::read_roster_file(path.string()); });
    const double t_floor = best_of(runs, [&, floor = floor, path = path] { floor(path); });
    const double ratio = t_import / t_floor;
    std::printf("%-6s %12.1f %12.1f %12.1f %8.2f %8.1f %s\n", label, t_import * 1e3, t_read * 1e3,
                t_floor * 1e3, ratio, target, ratio <= target ? "ok" : "OVER");
    failed += ratio <= target ? 0 : 1;
  }
  fs::remove_all(dir);
  return failed;
}
