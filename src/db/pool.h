// DbPool: the process-wide handle to the application database.
//
// One read-write connection (the writer) takes every write and most reads; four
// read-only connections serve concurrent reads. Every connection is opened without
// SQLite's own mutex: the pool's locks keep each connection to one thread at a time, so a
// connection is used only while its lock is held. All five wait up to 5000 ms for a lock
// held by another connection or process.
//
// `open` creates or upgrades the file with the migration runner (db/migrate.h), checks the
// foreign keys, switches enforcement on for the writer, then opens the readers.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>

#include <SQLiteCpp/Database.h>

namespace tessary::db {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kReaderCount = 4;

// The writer connection, locked for as long as this value lives (one step of work: a
// query, or a transaction of several statements).
class WriterLock {
 public:
  WriterLock(std::mutex& mu, SQLite::Database& conn) : lock_(mu), conn_(&conn) {}
  SQLite::Database& operator*() const { return *conn_; }
  SQLite::Database* operator->() const { return conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SQLite::Database* conn_;
};

class DbPool {
 public:
  // Opens (creating when missing) the database at `path` and brings it to the schema of
  // this program. Throws tessary::Error; connections opened so far are closed.
  static std::shared_ptr<DbPool> open(const std::filesystem::path& path);

  // As above with another migration list (tests).
  static std::shared_ptr<DbPool> open(const std::filesystem::path& path,
                                      std::span<const std::string_view> migrations);

  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;
  // Finalizes the statements kept on the connections (db/kept_statement.h), then closes them.
  ~DbPool();

  // Locks the writer and returns it; waiting has no time-out.
  WriterLock writer() { return WriterLock(writer_mu_, *writer_); }

  // Runs `f` on a read-only connection: the first of readers 0..3 that is free without
  // waiting, else reader 0 once it is free (reader 0 takes all overflow).
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F, SQLite::Database&> {
    for (std::size_t i = 0; i < kReaderCount; ++i) {
      std::unique_lock lock(readers_[i].mu, std::try_to_lock);
      if (lock.owns_lock()) return std::forward<F>(f)(*readers_[i].conn);
    }
    std::unique_lock lock(readers_[0].mu);
    return std::forward<F>(f)(*readers_[0].conn);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  DbPool() = default;

  struct Reader {
    std::mutex mu;
    std::unique_ptr<SQLite::Database> conn;
  };

  std::filesystem::path path_;
  std::mutex writer_mu_;
  std::unique_ptr<SQLite::Database> writer_;
  std::array<Reader, kReaderCount> readers_;
};

}  // namespace tessary::db
