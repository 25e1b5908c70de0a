/*
 * Maps FTP destination rows between the SQLite table, the in-memory structs and IPC JSON. Reads
 * share one SELECT column list whose positions read_destination depends on. Inserts and updates
 * share bind_fields for the thirteen common parameters, then bind secure (and, for updates, id)
 * after them. Both request decoders share read_fields: creation fills absent keys with defaults,
 * while an update requires them, except the watermark keys and secure, which are optional in both.
 */
#include "delivery/destinations.h"

#include <SQLiteCpp/Statement.h>

#include "core/utf8.h"
#include "db/columns.h"

namespace tessary::delivery {
namespace {

// The column order here fixes the indexes read_destination uses, so a new column must be appended
// and read at index 21.
constexpr const char* kSelect =
    "SELECT id, name, host, port, username, remote_path, max_long_edge, jpeg_quality, "
    "embed_metadata, password_present, last_tested_at, last_test_ok, last_test_error, "
    "sort_index, created_at, updated_at, watermark_image_path, watermark_position, "
    "watermark_opacity, watermark_scale_pct, secure FROM ftp_destinations";

// Reads the current row of a statement built from kSelect; each integer flag column becomes true
// for any nonzero value.
FtpDestination read_destination(const SQLite::Statement& q) {
  FtpDestination d;
  DestinationFields& f = d.fields;
  d.id = db::column_i64(q, 0);
  f.name = db::column_text(q, 1);
  f.host = db::column_text(q, 2);
  f.port = db::column_i64(q, 3);
  f.username = db::column_text(q, 4);
  f.remote_path = db::column_text(q, 5);
  f.max_long_edge = db::column_i64(q, 6);
  f.jpeg_quality = db::column_i64(q, 7);
  f.embed_metadata = db::column_i64(q, 8) != 0;
  d.password_present = db::column_i64(q, 9) != 0;
  d.last_tested_at = db::column_opt_text(q, 10);
  d.last_test_ok = db::column_i64(q, 11) != 0;
  d.last_test_error = db::column_opt_text(q, 12);
  f.sort_index = db::column_i64(q, 13);
  d.created_at = db::column_text(q, 14);
  d.updated_at = db::column_text(q, 15);
  f.watermark_image_path = db::column_opt_text(q, 16);
  f.watermark_position = db::column_text(q, 17);
  f.watermark_opacity = db::column_i64(q, 18);
  f.watermark_scale_pct = db::column_i64(q, 19);
  d.secure = db::column_i64(q, 20) != 0;
  return d;
}

// Binds the thirteen fields to parameters 1 to 13, in the order of the statements below.
void bind_fields(SQLite::Statement& q, const DestinationFields& f) {
  q.bind(1, f.name);
  q.bind(2, f.host);
  q.bind(3, f.port);
  q.bind(4, f.username);
  q.bind(5, f.remote_path);
  q.bind(6, f.max_long_edge);
  q.bind(7, f.jpeg_quality);
  q.bind(8, f.embed_metadata ? 1 : 0);
  q.bind(9, f.sort_index);
  db::bind_opt(q, 10, f.watermark_image_path);
  q.bind(11, f.watermark_position);
  q.bind(12, f.watermark_opacity);
  q.bind(13, f.watermark_scale_pct);
}

// An absent optional text becomes JSON null rather than a missing key, so to_json emits the same
// key set for every destination.
ipc::Json nullable(const std::optional<std::string>& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

}  // namespace

std::vector<FtpDestination> list_destinations(SQLite::Database& conn) {
  // name ASC only orders destinations that share a sort_index; SQLite's default collation compares
  // the text bytewise.
  SQLite::Statement q(conn, std::string(kSelect) + " ORDER BY sort_index ASC, name ASC");
  std::vector<FtpDestination> out;
  while (q.executeStep()) out.push_back(read_destination(q));
  return out;
}

std::optional<FtpDestination> get_ftp_destination(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, std::string(kSelect) + " WHERE id = ?1");
  q.bind(1, id);
  // An id with no row gives nullopt rather than an error.
  if (!q.executeStep()) return std::nullopt;
  return read_destination(q);
}

std::int64_t create_destination(SQLite::Database& conn, const NewFtpDestination& in) {
  SQLite::Statement q(conn,
                      "INSERT INTO ftp_destinations (name, host, port, username, remote_path, "
                      "max_long_edge, jpeg_quality, embed_metadata, sort_index, "
                      "watermark_image_path, watermark_position, watermark_opacity, "
                      "watermark_scale_pct, secure) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  bind_fields(q, in.fields);
  // secure goes last as parameter 14, which bind_fields leaves unbound.
  q.bind(14, in.secure ? 1 : 0);
  q.exec();
  // This reads the connection's most recent insert rowid, so another insert on the same connection
  // before this line would return the wrong id.
  return conn.getLastInsertRowid();
}

void update_destination(SQLite::Database& conn, const UpdateFtpDestination& in) {
  SQLite::Statement q(conn,
                      "UPDATE ftp_destinations SET name = ?1, host = ?2, port = ?3, username = ?4, "
                      "remote_path = ?5, max_long_edge = ?6, jpeg_quality = ?7, "
                      "embed_metadata = ?8, sort_index = ?9, watermark_image_path = ?10, "
                      "watermark_position = ?11, watermark_opacity = ?12, "
                      "watermark_scale_pct = ?13, secure = COALESCE(?14, secure), "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?15");
  bind_fields(q, in.fields);
  // COALESCE(?14, secure) keeps the stored flag when NULL is bound: an absent key keeps the old
  // value, while an explicit false writes 0.
  if (in.secure) {
    q.bind(14, *in.secure ? 1 : 0);
  } else {
    q.bind(14);  // NULL: keep the stored value
  }
  q.bind(15, in.id);
  q.exec();
}

void delete_destination(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, "DELETE FROM ftp_destinations WHERE id = ?1");
  q.bind(1, id);
  q.exec();
}

void set_password_present(SQLite::Database& conn, std::int64_t id, bool present) {
  SQLite::Statement q(conn,
                      "UPDATE ftp_destinations SET password_present = ?1, "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?2");
  q.bind(1, present ? 1 : 0);
  q.bind(2, id);
  q.exec();
}

void record_test(SQLite::Database& conn, std::int64_t id, const std::optional<std::string>& error) {
  SQLite::Statement q(conn,
                      "UPDATE ftp_destinations SET last_tested_at = CURRENT_TIMESTAMP, "
                      "last_test_ok = ?1, last_test_error = ?2, updated_at = CURRENT_TIMESTAMP "
                      "WHERE id = ?3");
  // last_test_ok is 1 exactly when no error text is given, and the error column then becomes NULL,
  // clearing an earlier failure.
  q.bind(1, error ? 0 : 1);
  db::bind_opt(q, 2, error);
  q.bind(3, id);
  q.exec();
}

ipc::Json to_json(const FtpDestination& d) {
  const DestinationFields& f = d.fields;
  ipc::Json out = ipc::Json::object();
  out["id"] = d.id;
  out["name"] = f.name;
  out["host"] = f.host;
  out["port"] = f.port;
  out["username"] = f.username;
  out["remote_path"] = f.remote_path;
  out["max_long_edge"] = f.max_long_edge;
  out["jpeg_quality"] = f.jpeg_quality;
  out["embed_metadata"] = f.embed_metadata;
  out["secure"] = d.secure;
  out["password_present"] = d.password_present;
  out["last_tested_at"] = nullable(d.last_tested_at);
  out["last_test_ok"] = d.last_test_ok;
  out["last_test_error"] = nullable(d.last_test_error);
  out["sort_index"] = f.sort_index;
  out["created_at"] = d.created_at;
  out["updated_at"] = d.updated_at;
  out["watermark_image_path"] = nullable(f.watermark_image_path);
  out["watermark_position"] = f.watermark_position;
  out["watermark_opacity"] = f.watermark_opacity;
  out["watermark_scale_pct"] = f.watermark_scale_pct;
  return out;
}

}  // namespace tessary::delivery

namespace tessary::ipc {
namespace {

// A boolean that may be left out, but is never null or another type when given.
struct KeptBool {
  std::optional<bool> value;
};

}  // namespace

template <>
struct Decoder<KeptBool> {
  // Delegates to the bool decoder, so a present key that is null or not a boolean fails; the value
  // is empty only through the KeptBool{} fallback of an absent key.
  static KeptBool decode(const Json& v) { return {Decoder<bool>::decode(v)}; }
};

namespace {

// Reads the fields from `name` to `embed_metadata`, required or defaulted as `defaults`
// says, then `secure` into `secure`, then the rest with their defaults; trims the texts.
template <class Secure>
void read_fields(RecordReader& r, delivery::DestinationFields& f, bool defaults, Secure& secure,
                 Secure absent_secure) {
  // With defaults an absent key takes the fallback; without them the key is required.
  auto read = [&](std::string_view name, auto& out, auto fallback) {
    if (defaults) {
      r.field_or(name, out, fallback);
    } else {
      r.field(name, out);
    }
  };
  // name and host are required in both modes.
  r.field("name", f.name);
  r.field("host", f.host);
  read("port", f.port, std::int64_t{21});
  read("username", f.username, std::string());
  read("remote_path", f.remote_path, std::string("/"));
  read("max_long_edge", f.max_long_edge, std::int64_t{0});
  read("jpeg_quality", f.jpeg_quality, std::int64_t{85});
  read("embed_metadata", f.embed_metadata, true);
  // secure is optional in both modes. The caller picks the fallback: false for a new destination,
  // or an empty KeptBool for an update so that the stored flag stays.
  r.field_or("secure", secure, absent_secure);
  read("sort_index", f.sort_index, std::int64_t{0});
  // These watermark keys fall back to defaults even on update, and update_destination writes them
  // all. An update that omits them therefore resets the stored watermark settings instead of
  // keeping them.
  r.field_or("watermark_image_path", f.watermark_image_path, std::nullopt);
  r.field_or("watermark_position", f.watermark_position, std::string("bottom-right"));
  r.field_or("watermark_opacity", f.watermark_opacity, std::int64_t{80});
  r.field_or("watermark_scale_pct", f.watermark_scale_pct, std::int64_t{20});
  r.finish();
  // Trimming runs only after every key is read; remote_path and the watermark texts are kept
  // exactly as given.
  f.name = std::string(utf8::trim(f.name));
  f.host = std::string(utf8::trim(f.host));
  f.username = std::string(utf8::trim(f.username));
}

}  // namespace

delivery::NewFtpDestination Decoder<delivery::NewFtpDestination>::decode(const Json& v) {
  delivery::NewFtpDestination in;
  RecordReader r(v, "NewFtpDestination", 14);
  // A new destination with no secure key gets plain FTP (false).
  read_fields(r, in.fields, /*defaults=*/true, in.secure, false);
  return in;
}

delivery::UpdateFtpDestination Decoder<delivery::UpdateFtpDestination>::decode(const Json& v) {
  delivery::UpdateFtpDestination in;
  RecordReader r(v, "UpdateFtpDestination", 15);
  // id is required and read before the shared fields.
  r.field("id", in.id);
  KeptBool secure;
  read_fields(r, in.fields, /*defaults=*/false, secure, KeptBool{});
  // The optional is copied out as is, so an absent key leaves in.secure empty and the UPDATE's
  // COALESCE keeps the stored flag.
  in.secure = secure.value;
  return in;
}

}  // namespace tessary::ipc
