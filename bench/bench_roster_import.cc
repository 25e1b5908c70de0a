// Reading a 10,000-row, 8-column roster: roster_import_read through the dispatcher against
// the reader alone on the same file.
//
//   bench_roster_import [rows=10000] [runs=5]
//
// XLSX (written with libxlsxwriter): the baseline opens the workbook and reads the first
// sheet into cells. CSV: the baseline reads the file and cuts lines and cells with a plain
// split. The best of `runs` is kept for each. Targets: import <= 1.5 x (XLSX) and <= 2 x
// (CSV) its baseline.
//
// Storing: the imported XLSX rows stored with roster_rows_replace through the dispatcher,
// against a bare loop of one prepared insert in one transaction on the same database file
// (each roster emptied before each timed run, outside the timing, so both store into an
// empty roster). Target: <= 1.3 x. The whole import of the XLSX (read plus replace) must
// take under one second.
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

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "commands/registry.h"
#include "core/events.h"
#include "core/log.h"
#include "core/task_pools.h"
#include "db/pool.h"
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

double best_of(int runs, const std::function<void()>& work,
               const std::function<void()>& prepare = {}) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

ipc::Json call(Dispatcher& dispatcher, const std::string& command, ipc::Json payload) {
  std::promise<std::pair<bool, ipc::Json>> reply;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.resolve = [&reply](ipc::Json v) { reply.set_value({true, std::move(v)}); };
  inv.reject = [&reply](std::string e) { reply.set_value({false, ipc::Json(std::move(e))}); };
  auto answer = reply.get_future();
  dispatcher.dispatch(std::move(inv));
  auto [ok, value] = answer.get();
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), value.dump().c_str());
    std::exit(1);
  }
  return value;
}

ipc::Json import_file(Dispatcher& dispatcher, const fs::path& path) {
  return call(dispatcher, "roster_import_read", {{"path", path.string()}});
}

size_t import_rows(Dispatcher& dispatcher, const fs::path& path) {
  return import_file(dispatcher, path)["rows"].size();
}

// The imported rows as roster_rows_replace takes them.
ipc::Json rows_to_store(const ipc::Json& imported) {
  ipc::Json rows = ipc::Json::array();
  int64_t index = 0;
  for (const auto& r : imported["rows"]) {
    rows.push_back({{"shortcode", r["shortcode"]},
                    {"full_name", r["name"]},
                    {"first_name", r["first_name"]},
                    {"last_name", r["last_name"]},
                    {"jersey", r["jersey"]},
                    {"position", r["position"]},
                    {"team", r["team"]},
                    {"league", r["league"]},
                    {"prefix", ""},
                    {"suffix", ""},
                    {"sort_index", index++}});
  }
  return rows;
}

std::string text_or_empty(const ipc::Json& v) {
  return v.is_string() ? v.get<std::string>() : "";
}

// The floor for storing: one prepared insert in a loop, in one transaction.
void insert_loop(db::DbPool& pool, int64_t roster, const ipc::Json& rows) {
  auto w = pool.writer();
  SQLite::Transaction tx(*w);
  SQLite::Statement q(*w,
                      "INSERT INTO roster_rows (roster_id, shortcode, first_name, last_name, "
                      "full_name, jersey, position, team, league, prefix, suffix, sort_index) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', '', ?10)");
  for (const auto& r : rows) {
    q.bind(1, roster);
    q.bind(2, r["shortcode"].get<std::string>());
    q.bind(3, text_or_empty(r["first_name"]));
    q.bind(4, text_or_empty(r["last_name"]));
    q.bind(5, r["full_name"].get<std::string>());
    q.bind(6, text_or_empty(r["jersey"]));
    q.bind(7, text_or_empty(r["position"]));
    q.bind(8, text_or_empty(r["team"]));
    q.bind(9, text_or_empty(r["league"]));
    q.bind(10, r["sort_index"].get<int64_t>());
    q.exec();
    q.reset();
  }
  tx.commit();
}

void empty_roster(db::DbPool& pool, int64_t roster) {
  auto w = pool.writer();
  SQLite::Statement q(*w, "DELETE FROM roster_rows WHERE roster_id = ?1");
  q.bind(1, roster);
  q.exec();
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
  app.db = db::DbPool::open(dir / "bench.db");
  Dispatcher dispatcher(app, build_command_table());

  std::printf("%d rows x %d columns; best of %d runs\n", rows, kColumns, runs);
  std::printf("%-6s %12s %12s %12s %12s %8s %8s\n", "file", "import ms", "no JSON ms", "+ JSON ms",
              "floor ms", "ratio", "target");
  int failed = 0;
  for (const auto& [label, path, floor, target] :
       {std::tuple{"xlsx", xlsx, &read_workbook, 1.5}, std::tuple{"csv", csv, &split_csv, 2.0}}) {
    if (import_rows(dispatcher, path) != static_cast<size_t>(rows)) {
      std::fprintf(stderr, "%s: wrong row count\n", label);
      return 1;
    }
    const double t_import = best_of(runs, [&] { import_rows(dispatcher, path); });
    // The same reading and mapping without the JSON answer, then with it (but without the
    // dispatcher), to show where the time goes.
    const double t_read =
        best_of(runs, [&, path = path] { rosters::read_roster_file(path.string()); });
    const double t_json = best_of(
        runs, [&, path = path] { rosters::to_json(rosters::read_roster_file(path.string())); });
    const double t_floor = best_of(runs, [&, floor = floor, path = path] { floor(path); });
    const double ratio = t_import / t_floor;
    std::printf("%-6s %12.1f %12.1f %12.1f %12.1f %8.2f %8.1f %s\n", label, t_import * 1e3,
                t_read * 1e3, t_json * 1e3, t_floor * 1e3, ratio, target,
                ratio <= target ? "ok" : "OVER");
    failed += ratio <= target ? 0 : 1;
  }

  // Storing the XLSX rows.
  auto new_roster = [&](const char* name) {
    return call(dispatcher, "rosters_create",
                {{"input",
                  {{"name", name},
                   {"teams_json", "[]"},
                   {"source_kind", "xlsx"},
                   {"auto_update", false}}}})
        .get<int64_t>();
  };
  const int64_t stored = new_roster("Imported"), floor_roster = new_roster("Floor");
  const ipc::Json rows_json = rows_to_store(import_file(dispatcher, xlsx));
  const double t_replace = best_of(
      runs,
      [&] {
        call(dispatcher, "roster_rows_replace", {{"rosterId", stored}, {"rows", rows_json}});
      },
      [&] { empty_roster(*app.db, stored); });
  const double t_insert = best_of(
      runs, [&] { insert_loop(*app.db, floor_roster, rows_json); },
      [&] { empty_roster(*app.db, floor_roster); });
  const double store_ratio = t_replace / t_insert;
  std::printf("store  %12.1f %12s %12s %12.1f %8.2f %8.1f %s\n", t_replace * 1e3, "-", "-",
              t_insert * 1e3, store_ratio, 1.3, store_ratio <= 1.3 ? "ok" : "OVER");
  failed += store_ratio <= 1.3 ? 0 : 1;

  // The whole import of the workbook: read, then store.
  const double t_whole = best_of(runs, [&] {
    auto imported = import_file(dispatcher, xlsx);
    call(dispatcher, "roster_rows_replace",
         {{"rosterId", stored}, {"rows", rows_to_store(imported)}});
  });
  std::printf("whole XLSX import (read + replace): %.1f ms, target < 1000 ms %s\n", t_whole * 1e3,
              t_whole < 1.0 ? "ok" : "OVER");
  failed += t_whole < 1.0 ? 0 : 1;

  app.db.reset();
  fs::remove_all(dir);
  return failed;
}
