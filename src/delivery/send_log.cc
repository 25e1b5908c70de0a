/*
 * Records FTP sends in the `ftp_sends` table and reads them back. insert_ftp_send creates the row
 * before a send and returns its rowid; finish_ftp_send later takes that id and fills in the
 * counts, outcomes, error and finish time. fail_interrupted_sends closes rows still left
 * 'running'. The three readers share kColumns and read_row, whose column positions must stay in
 * step.
 */
#include "delivery/send_log.h"
#include "people/json_fields.h"

#include <SQLiteCpp/Statement.h>

namespace tessary::delivery {

using people::or_null;
namespace {

// The position of each name here is the index read_row reads it from (id 0 through finished_at
// 13), so adding or reordering a column means changing both.
constexpr const char* kColumns =
    "id, destination_id, destination_name, destination_host, file_count, success_count, "
    "failure_count, total_bytes, status, error, file_paths_json, outcomes_json, started_at, "
    "finished_at";

// NULL becomes nullopt rather than an empty string, so a stored empty text stays distinct from no
// value.
std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

FtpSend read_row(SQLite::Statement& q) {
  FtpSend s;
  s.id = q.getColumn(0).getInt64();
  // A NULL destination_id, which insert binds when no destination is given, leaves the optional
  // empty.
  if (!q.getColumn(1).isNull()) s.destination_id = q.getColumn(1).getInt64();
  s.destination_name = q.getColumn(2).getString();
  s.destination_host = q.getColumn(3).getString();
  s.file_count = q.getColumn(4).getInt64();
  s.success_count = q.getColumn(5).getInt64();
  s.failure_count = q.getColumn(6).getInt64();
  s.total_bytes = q.getColumn(7).getInt64();
  s.status = q.getColumn(8).getString();
  s.error = opt_text(q.getColumn(9));
  s.file_paths_json = q.getColumn(10).getString();
  s.outcomes_json = q.getColumn(11).getString();
  s.started_at = q.getColumn(12).getString();
  s.finished_at = opt_text(q.getColumn(13));
  return s;
}

// Steps until executeStep reports no further row, so a query matching nothing yields an empty
// vector.
std::vector<FtpSend> read_all(SQLite::Statement& q) {
  std::vector<FtpSend> out;
  while (q.executeStep()) out.push_back(read_row(q));
  return out;
}

}  // namespace

// The two JSON columns go out as their stored text, not parsed, so a caller must decode them
// itself.
ipc::Json to_json(const FtpSend& s) {
  ipc::Json j = ipc::Json::object();
  j["id"] = s.id;
  j["destination_id"] = or_null(s.destination_id);
  j["destination_name"] = s.destination_name;
  j["destination_host"] = s.destination_host;
  j["file_count"] = s.file_count;
  j["success_count"] = s.success_count;
  j["failure_count"] = s.failure_count;
  j["total_bytes"] = s.total_bytes;
  j["status"] = s.status;
  j["error"] = or_null(s.error);
  j["file_paths_json"] = s.file_paths_json;
  j["outcomes_json"] = s.outcomes_json;
  j["started_at"] = s.started_at;
  j["finished_at"] = or_null(s.finished_at);
  return j;
}

std::int64_t insert_ftp_send(SQLite::Database& conn, std::optional<std::int64_t> destination_id,
                             const std::string& destination_name,
                             const std::string& destination_host, std::int64_t file_count,
                             const std::string& file_paths_json) {
  // Columns not listed here, such as the counts and the timestamps, take the table's own defaults.
  SQLite::Statement q(
      conn,
      "INSERT INTO ftp_sends (destination_id, destination_name, destination_host, "
      "file_count, file_paths_json, status) VALUES (?1, ?2, ?3, ?4, ?5, 'running')");
  if (destination_id) {
    q.bind(1, *destination_id);
  } else {
    // bind with only an index binds NULL.
    q.bind(1);
  }
  q.bind(2, destination_name);
  q.bind(3, destination_host);
  q.bind(4, file_count);
  q.bind(5, file_paths_json);
  q.exec();
  // The rowid is per connection, so it must be read before anything else inserts on this
  // connection.
  return conn.getLastInsertRowid();
}

void finish_ftp_send(SQLite::Database& conn, std::int64_t id, const std::string& status,
                     std::int64_t success_count, std::int64_t failure_count,
                     std::int64_t total_bytes, const std::optional<std::string>& error,
                     const std::string& outcomes_json) {
  // The row count is not checked, so an id that matches no row changes nothing and raises no
  // error.
  SQLite::Statement q(conn,
                      "UPDATE ftp_sends SET status = ?1, success_count = ?2, failure_count = ?3, "
                      "total_bytes = ?4, error = ?5, outcomes_json = ?6, "
                      "finished_at = CURRENT_TIMESTAMP WHERE id = ?7");
  q.bind(1, status);
  q.bind(2, success_count);
  q.bind(3, failure_count);
  q.bind(4, total_bytes);
  if (error) {
    q.bind(5, *error);
  } else {
    q.bind(5);
  }
  q.bind(6, outcomes_json);
  q.bind(7, id);
  q.exec();
}

int fail_interrupted_sends(SQLite::Database& conn) {
  // failure_count counts every file not recorded as a success. For example, a row inserted with
  // file_count 10 and never finished still has success_count from its insert, so with 0 it gets
  // failure_count 10.
  SQLite::Statement q(conn,
                      "UPDATE ftp_sends SET status = 'failed', error = ?1, "
                      "failure_count = file_count - success_count, "
                      "finished_at = CURRENT_TIMESTAMP WHERE status = 'running'");
  q.bind(1, kSendInterrupted);
  // exec returns the number of rows the UPDATE changed.
  return q.exec();
}

std::optional<FtpSend> get_ftp_send(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, std::string("SELECT ") + kColumns + " FROM ftp_sends WHERE id = ?1");
  q.bind(1, id);
  // No matching row gives nullopt; executeStep is called only once, so at most the first row is
  // read.
  if (!q.executeStep()) return std::nullopt;
  return read_row(q);
}

std::vector<FtpSend> list_ftp_sends(SQLite::Database& conn, std::int64_t limit) {
  // id DESC orders sends that share the same started_at text, so equal timestamps still come out
  // newest first.
  SQLite::Statement q(conn, std::string("SELECT ") + kColumns +
                                " FROM ftp_sends ORDER BY started_at DESC, id DESC LIMIT ?1");
  q.bind(1, limit);
  return read_all(q);
}

std::vector<FtpSend> list_ftp_sends_in_range(SQLite::Database& conn,
                                             const std::optional<std::string>& from,
                                             const std::optional<std::string>& to) {
  // Binding NULL to a bound makes its `IS NULL` test true, so one statement serves all four
  // combinations of present and absent bounds. Because the comparison is on text, a `to` holding
  // only the date part sorts before every timestamp of that day, so rows from that day fall
  // outside the range.
  SQLite::Statement q(conn, std::string("SELECT ") + kColumns +
                                " FROM ftp_sends WHERE (?1 IS NULL OR started_at >= ?1) AND "
                                "(?2 IS NULL OR started_at <= ?2) ORDER BY started_at ASC, id ASC");
  if (from) {
    q.bind(1, *from);
  } else {
    q.bind(1);
  }
  if (to) {
    q.bind(2, *to);
  } else {
    q.bind(2);
  }
  return read_all(q);
}

}  // namespace tessary::delivery
