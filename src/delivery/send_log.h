// The send log: one row of `ftp_sends` per FTP send, born 'running' before the first byte
// and finished once with the send's counts, its per-file outcomes and, when the whole send
// failed, its error. Rows are read back by the send-log commands and the delivery CSV.
//
// Every function runs one statement on the connection it is given (the writer of DbPool,
// held by the caller) and throws SQLite's own text on failure. The password of a
// destination never reaches this table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::delivery {

inline constexpr const char* kSendInterrupted =
    "send interrupted: the application ended before it finished";

// A row as the send-log commands return it; the two JSON columns as stored text.
struct FtpSend {
  std::int64_t id = 0;
  std::optional<std::int64_t> destination_id;
  std::string destination_name;
  std::string destination_host;
  std::int64_t file_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::int64_t total_bytes = 0;
  std::string status;
  std::optional<std::string> error;
  std::string file_paths_json;
  std::string outcomes_json;
  std::string started_at;
  std::optional<std::string> finished_at;
};

// The 14 keys in column order.
ipc::Json to_json(const FtpSend& s);

// Inserts a 'running' row and returns its id.
std::int64_t insert_ftp_send(SQLite::Database& conn, std::optional<std::int64_t> destination_id,
                             const std::string& destination_name,
                             const std::string& destination_host, std::int64_t file_count,
                             const std::string& file_paths_json);

// Writes the end of a send and `finished_at`.
void finish_ftp_send(SQLite::Database& conn, std::int64_t id, const std::string& status,
                     std::int64_t success_count, std::int64_t failure_count,
                     std::int64_t total_bytes, const std::optional<std::string>& error,
                     const std::string& outcomes_json);

// Rows still 'running' belong to a process that ended mid-send: they become 'failed' with
// kSendInterrupted. Returns how many were finished so.
int fail_interrupted_sends(SQLite::Database& conn);

std::optional<FtpSend> get_ftp_send(SQLite::Database& conn, std::int64_t id);

// Newest first (started_at, then id); a negative limit means no limit.
std::vector<FtpSend> list_ftp_sends(SQLite::Database& conn, std::int64_t limit);

// Oldest first. The bounds are compared as text with `started_at` ("YYYY-MM-DD HH:MM:SS"),
// both inclusive; an absent bound does not restrict.
std::vector<FtpSend> list_ftp_sends_in_range(SQLite::Database& conn,
                                             const std::optional<std::string>& from,
                                             const std::optional<std::string>& to);

}  // namespace tessary::delivery
