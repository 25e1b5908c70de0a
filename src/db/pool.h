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
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/Database.h>

namespace tessary::db {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kReaderCount = 4;

// The writer connection, locked for as long as this value lives (one step of work: a
// query, or a transaction of several statements). The pool notes which thread holds it, so
// code that must not run under the lock (it would deadlock taking it again, or keep every
// writer waiting on a slow process) can check.
class WriterLock {
 public:
  WriterLock(std::mutex& mu, SQLite::Database& conn, std::atomic<std::thread::id>& owner)
      : lock_(mu), conn_(&conn), owner_(&owner) {
    owner_->store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  WriterLock(WriterLock&& other) noexcept
      : lock_(std::move(other.lock_)),
        conn_(other.conn_),
        owner_(std::exchange(other.owner_, nullptr)) {}
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock() {
    if (owner_ != nullptr) owner_->store(std::thread::id{}, std::memory_order_relaxed);
  }
  SQLite::Database& operator*() const { return *conn_; }
  SQLite::Database* operator->() const { return conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SQLite::Database* conn_;
  std::atomic<std::thread::id>* owner_;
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
  WriterLock writer() { return WriterLock(writer_mu_, *writer_, writer_owner_); }

  // Whether the calling thread holds the writer lock right now.
  bool writer_held_by_this_thread() const {
    return writer_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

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
  std::atomic<std::thread::id> writer_owner_{};
  std::array<Reader, kReaderCount> readers_;
};

}  // namespace tessary::db
