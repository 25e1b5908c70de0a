// FTP destinations: the servers photos are delivered to, with the delivery settings of each.
//
// The table `ftp_destinations` never holds a password: only the flag `password_present`.
// The password lives in the secret store (secrets/ftp_password.h). Values are stored as
// given, without range checks (the send job clamps what it uses); name, host and user name
// lose their Unicode white space at both ends when decoded, nothing else is trimmed.
//
// Every function runs one statement on the connection it is given while the caller holds
// the writer lock (and keeps holding it while `create_destination` reads the new id). A
// failed statement throws SQLite's own text; an id that names no row is no error.
// Deleting a destination leaves its send log rows with `destination_id` NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary::delivery {

// What create and update write.
struct DestinationFields {
  std::string name;
  std::string host;
  std::int64_t port = 21;
  std::string username;
  std::string remote_path = "/";
  std::int64_t max_long_edge = 0;
  std::int64_t jpeg_quality = 85;
  bool embed_metadata = true;
  std::int64_t sort_index = 0;
  std::optional<std::string> watermark_image_path;
  std::string watermark_position = "bottom-right";
  std::int64_t watermark_opacity = 80;
  std::int64_t watermark_scale_pct = 20;
};

struct FtpDestination {
  std::int64_t id = 0;
  DestinationFields fields;
  bool secure = false;
  bool password_present = false;
  std::optional<std::string> last_tested_at;
  bool last_test_ok = false;
  std::optional<std::string> last_test_error;
  std::string created_at;
  std::string updated_at;
};

struct NewFtpDestination {
  DestinationFields fields;
  bool secure = false;  // plain FTP unless asked: the client's server may not speak TLS
};

struct UpdateFtpDestination {
  std::int64_t id = 0;
  DestinationFields fields;
  // Absent: the stored value stays. Only an explicit false turns TLS off, so an update
  // that leaves the key out never sends the password in the clear afterwards.
  std::optional<bool> secure;
};

// Every destination by `sort_index`, then `name` in byte order.
std::vector<FtpDestination> list_destinations(SQLite::Database& conn);
std::optional<FtpDestination> get_ftp_destination(SQLite::Database& conn, std::int64_t id);
// Inserts the destination and returns its id.
std::int64_t create_destination(SQLite::Database& conn, const NewFtpDestination& in);
// Writes the fields and `updated_at`; the password flag and the test columns stay.
void update_destination(SQLite::Database& conn, const UpdateFtpDestination& in);
void delete_destination(SQLite::Database& conn, std::int64_t id);
void set_password_present(SQLite::Database& conn, std::int64_t id, bool present);
// Records a connection test: its time, whether it passed and the failure text (nothing
// after a pass).
void record_test(SQLite::Database& conn, std::int64_t id, const std::optional<std::string>& error);

// The 21-key record; the flags as booleans, absent values as null.
ipc::Json to_json(const FtpDestination& d);

}  // namespace tessary::delivery

namespace tessary::ipc {
template <>
struct Decoder<delivery::NewFtpDestination> {
  static delivery::NewFtpDestination decode(const Json& v);
};
template <>
struct Decoder<delivery::UpdateFtpDestination> {
  static delivery::UpdateFtpDestination decode(const Json& v);
};
}  // namespace tessary::ipc
