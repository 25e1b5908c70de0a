#include "db/pool.h"

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "db/kept_statement.h"
#include "db/migrate.h"
#include "db/migrations.h"

namespace tessary::db {
namespace {

// The writer may create the file; readers open it read-only and can never write to it.
constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8046
constexpr int kReaderFlags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8041

// Breaks the build if the SQLite headers give these flag combinations other values.
static_assert(kWriterFlags == 0x8046 && kReaderFlags == 0x8041);

// Runs `step`, turning any failure into an Error with `context` outside it.
template <class F>
auto with_context(std::string_view context, F&& step) {
  // The step's return value passes through unchanged; only exceptions derived from std::exception
  // are wrapped, and anything else propagates as it is.
  try {
    return step();
  } catch (const std::exception& e) {
    throw Error::wrap(std::string(context), e);
  }
}

std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path, int flags) {
  auto conn = std::make_unique<SQLite::Database>(path.string(), flags, kBusyTimeoutMs);
  // With extended result codes on, errors from this connection carry the extended SQLite code
  // rather than only the primary one.
  sqlite3_extended_result_codes(conn->getHandle(), 1);
  return conn;
}

// A name as a quoted literal in the foreign-key report.
std::string debug_quoted(std::string_view s) {
  // For example, a"b\c becomes "a\"b\\c", quotes included.
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

void check_foreign_keys(SQLite::Database& conn) {
  // Each row of foreign_key_check names the child table, the rowid of the offending row, the
  // parent table and the foreign-key index. The rowid column is NULL for a WITHOUT ROWID table,
  // hence the NULL case below.
  SQLite::Statement q(conn, "PRAGMA foreign_key_check");
  std::vector<std::string> rows;
  while (q.executeStep()) {
    const auto rowid = q.getColumn(1);
    rows.push_back(
        fmt::format("({}, {}, {}, {})", debug_quoted(q.getColumn(0).getString()),
                    rowid.isNull() ? std::string("NULL") : std::to_string(rowid.getInt64()),
                    debug_quoted(q.getColumn(2).getString()), q.getColumn(3).getInt64()));
  }
  // Every violation is gathered into one message, for example [("orders", 7, "customers", 0)], so
  // a single error reports them all.
  if (!rows.empty()) {
    throw Error(
        fmt::format("foreign_key_check failed after migrations: [{}]", fmt::join(rows, ", ")));
  }
}

}  // namespace

DbPool::~DbPool() {
  // A reader's conn is null when `open` threw before reaching it: the destructor also runs on a
  // partly opened pool.
  for (auto& r : readers_) {
    if (r.conn) finalize_statements(*r.conn);
  }
  if (writer_) finalize_statements(*writer_);
}

std::shared_ptr<DbPool> DbPool::open(const std::filesystem::path& path) {
  return open(path, schema_migrations());
}

std::shared_ptr<DbPool> DbPool::open(const std::filesystem::path& path,
                                     std::span<const std::string_view> migrations) {
  // Plain `new` because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<DbPool> pool(new DbPool());
  pool->path_ = path;

  if (path.has_parent_path()) {
    std::error_code ec;
    // The error_code overload reports an existing directory as success and turns real failures
    // into the wrapped error below.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error::wrap(fmt::format("creating {}", path.parent_path().string()),
                        std::system_error(ec));
    }
  }

  pool->writer_ = with_context(fmt::format("opening {}", path.string()),
                               [&] { return open_connection(path, kWriterFlags); });
  SQLite::Database& w = *pool->writer_;

  // A file from a newer program is refused before anything is written to it: switching
  // to WAL would already rewrite its header.
  const int version = with_context("reading the schema version", [&] { return user_version(w); });
  check_not_newer(version, migrations);

  with_context("setting the connection pragmas", [&] {
    w.exec("PRAGMA journal_mode = WAL");
    w.exec("PRAGMA synchronous = NORMAL");
    // Enforcement stays off while the migrations run; any violations they leave are caught by the
    // single check that follows.
    w.exec("PRAGMA foreign_keys = OFF");
  });
  run_migrations(w, migrations);
  check_foreign_keys(w);
  // Enforcement is switched on only for the writer, since the readers cannot write.
  with_context("enabling foreign keys", [&] { w.exec("PRAGMA foreign_keys = ON"); });

  for (std::size_t i = 0; i < kReaderCount; ++i) {
    // Readers are opened last: by then the writer has created the file and migrated it, which a
    // read-only connection could not do.
    pool->readers_[i].conn = with_context(fmt::format("opening read-only connection {}", i), [&] {
      auto conn = open_connection(path, kReaderFlags);
      conn->setBusyTimeout(kBusyTimeoutMs);
      return conn;
    });
  }
  return pool;
}

}  // namespace tessary::db
