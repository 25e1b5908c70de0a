/*
 * Runs an FTP upload and keeps its log. ftp_send reads the destination and opens a log row. It
 * then gathers per-path crops and the destination's output settings into an FtpSendJob, runs
 * run_ftp_send on the blocking pool, and closes the row with the summary. Each failure after the
 * row is inserted goes through finish_failed before it is rethrown. The listing commands read log
 * rows under the writer and convert them with rows_json. ftp_sent_status scans the stored outcomes
 * of every send to map each requested path to the destinations that received it.
 */
#include "commands/ftp_send.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "delivery/destinations.h"
#include "delivery/ftp/send.h"
#include "delivery/send_log.h"
#include "exif/exiftool.h"
#include "jobs/crops.h"
#include "secrets/ftp_password.h"
#include "secrets/store.h"

namespace tessary {
namespace {

using delivery::ftp::FtpSendJob;
using delivery::ftp::FtpSendSummary;

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::ftp");
  return l;
}

// An indent of -1 gives single-line JSON. The strict handler throws on invalid UTF-8 instead of
// replacing it, and the callers turn that into an Error.
std::string encode_compact(const ipc::Json& value) {
  return value.dump(-1, ' ', false, ipc::Json::error_handler_t::strict);
}

// Closes a send as failed with zero successes, every file counted as a failure, zero bytes and an
// empty outcome list. For example, 3 paths give a failure count of 3.
void finish_failed(db::DbPool& pool, std::int64_t send_id, std::int64_t file_count,
                   const std::string& error) {
  auto w = pool.writer();
  delivery::finish_ftp_send(*w, send_id, "failed", 0, file_count, 0, error, "[]");
}

ipc::Json ftp_send(const Call& c) {
  const auto id = c.args.get<std::int64_t>("destinationId");
  auto paths = c.args.get<std::vector<std::string>>("filePaths");
  // An empty selection fails before any log row is written.
  if (paths.empty()) throw Error("no files selected");
  db::DbPool& pool = c.db();

  std::optional<delivery::FtpDestination> dest;
  {
    auto w = pool.writer();
    dest = delivery::get_ftp_destination(*w, id);
  }
  if (!dest) throw Error(fmt::format("destination {} not found", id));

  FtpSendJob job;
  // The password is read before the log row exists, so a closed store leaves no row behind.
  job.password = secrets::ftp_password(secrets::store_for("the FTP password cannot be read"), id);

  std::string paths_json;
  try {
    // Paths that cannot be encoded also fail the send before the row is inserted.
    paths_json = encode_compact(ipc::Json(paths));
  } catch (const std::exception& e) {
    throw Error(fmt::format("encoding file paths: {}", e.what()));
  }
  const auto file_count = static_cast<std::int64_t>(paths.size());
  std::int64_t send_id = 0;
  {
    auto w = pool.writer();
    send_id = delivery::insert_ftp_send(*w, dest->id, dest->fields.name, dest->fields.host,
                                        file_count, paths_json);
  }

  // Crops are looked up once per distinct path. A repeated path reuses the first entry, and a path
  // without a crop gets none.
  for (const auto& path : paths) {
    if (job.crops.count(path)) continue;
    if (auto crop = jobs::crop_for_path(pool, path)) job.crops.emplace(path, std::move(*crop));
  }
  const auto& f = dest->fields;
  job.host = f.host;
  job.port = f.port;
  job.username = f.username;
  job.remote_path = f.remote_path;
  job.max_long_edge = f.max_long_edge;
  job.jpeg_quality = f.jpeg_quality;
  job.embed_metadata = f.embed_metadata;
  job.secure = dest->secure;
  job.watermark_image_path = f.watermark_image_path;
  job.watermark_position = f.watermark_position;
  job.watermark_opacity = f.watermark_opacity;
  job.watermark_scale_pct = f.watermark_scale_pct;
  job.paths = std::move(paths);
  // A missing ExifTool does not fail the send here. Its message travels on the job as
  // exiftool_missing.
  if (job.embed_metadata) {
    try {
      job.exiftool = exif::exiftool_path(c.app.resources).string();
    } catch (const std::exception& e) {
      job.exiftool_missing = full_message(e);
    }
  }

  FtpSendSummary summary;
  try {
    // The job is moved into the task, so nothing reads job after this line.
    summary = c.app.pools.blocking(
        [job = std::move(job)]() mutable { return delivery::ftp::run_ftp_send(std::move(job)); });
  } catch (const Error& e) {
    const std::string text = e.full();
    finish_failed(pool, send_id, file_count, text);
    throw Error(text);
  } catch (const std::exception& e) {
    const std::string text = fmt::format("send task join: {}", e.what());
    logger()->error("ftp send {}: {}", send_id, text);
    finish_failed(pool, send_id, file_count, text);
    throw Error(text);
  }

  std::string outcomes_json;
  // If the outcomes cannot be encoded, the row is still closed as failed, even though the upload
  // ran.
  try {
    ipc::Json outcomes = ipc::Json::array();
    for (const auto& o : summary.outcomes) outcomes.push_back(delivery::ftp::to_json(o));
    outcomes_json = encode_compact(outcomes);
  } catch (const std::exception& e) {
    const std::string text = fmt::format("encoding outcomes: {}", e.what());
    finish_failed(pool, send_id, file_count, text);
    throw Error(text);
  }
  {
    auto w = pool.writer();
    // A send that got this far stores no error text, and its status comes from the summary.
    delivery::finish_ftp_send(*w, send_id, summary.status, summary.success_count,
                              summary.failure_count, summary.total_bytes, std::nullopt,
                              outcomes_json);
  }
  // The returned summary carries the log row's id, so the caller can fetch the row with
  // ftp_sends_get.
  summary.send_id = send_id;
  return delivery::ftp::to_json(summary);
}

ipc::Json rows_json(const std::vector<delivery::FtpSend>& rows) {
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(delivery::to_json(r));
  return out;
}

ipc::Json ftp_sends_list(const Call& c) {
  // Without a limit, at most 50 rows are asked for.
  const std::int64_t limit = c.args.opt<std::int64_t>("limit").value_or(50);
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  return rows_json(delivery::list_ftp_sends(*w, limit));
}

ipc::Json ftp_sends_list_by_range(const Call& c) {
  // Either bound may be absent, and both are passed on as optional text.
  const auto from = c.args.opt<std::string>("fromIso");
  const auto to = c.args.opt<std::string>("toIso");
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  return rows_json(delivery::list_ftp_sends_in_range(*w, from, to));
}

ipc::Json ftp_sends_get(const Call& c) {
  const auto id = c.args.get<std::int64_t>("id");
  db::DbPool& pool = c.db();
  std::optional<delivery::FtpSend> row;
  {
    auto w = pool.writer();
    row = delivery::get_ftp_send(*w, id);
  }
  return row ? delivery::to_json(*row) : ipc::Json(nullptr);
}

// The (source_path, ok) pairs of an outcomes text; nothing when it is not an array of
// objects that each carry both.
std::optional<std::vector<std::pair<std::string, bool>>> outcome_rows(const std::string& text) {
  // Parsing with exceptions off gives a discarded value on bad JSON instead of throwing.
  const ipc::Json parsed = ipc::Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  // One malformed entry rejects the whole text, so each send's outcomes count all or nothing.
  for (const auto& o : parsed) {
    if (!o.is_object()) return std::nullopt;
    const auto path = o.find("source_path");
    const auto ok = o.find("ok");
    if (path == o.end() || ok == o.end() || !path->is_string() || !ok->is_boolean()) {
      return std::nullopt;
    }
    out.emplace_back(path->get<std::string>(), ok->get<bool>());
  }
  return out;
}

ipc::Json ftp_sent_status(const Call& c) {
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  // Repeated paths collapse into one entry of the set.
  const std::unordered_set<std::string> wanted(paths.begin(), paths.end());
  db::DbPool& pool = c.db();
  std::vector<delivery::FtpSend> sends;
  {
    auto w = pool.writer();
    // The maximum limit asks for every send row.
    sends = delivery::list_ftp_sends(*w, std::numeric_limits<std::int64_t>::max());
  }
  ipc::Json out = ipc::Json::object();
  for (const auto& send : sends) {
    // Rows with empty outcome text are skipped. A failed send's "[]" parses and adds nothing.
    if (send.outcomes_json.empty()) continue;
    const auto rows = outcome_rows(send.outcomes_json);
    if (!rows) continue;
    for (const auto& [path, ok] : *rows) {
      // Only successful uploads of requested paths count. A path sent twice gets one entry per
      // send, so two sends to one destination give two entries.
      if (!ok || !wanted.count(path)) continue;
      // out[path] creates a null on first use, and push_back turns it into an array.
      out[path].push_back(
          {{"destination", send.destination_name},
           {"finished_at", send.finished_at ? ipc::Json(*send.finished_at) : ipc::Json(nullptr)}});
    }
  }
  return out;
}

}  // namespace

void register_ftp_send_commands(CommandTable& table) {
  table.add("ftp_send", ftp_send);
  table.add("ftp_sends_list", ftp_sends_list);
  table.add("ftp_sends_list_by_range", ftp_sends_list_by_range);
  table.add("ftp_sends_get", ftp_sends_get);
  table.add("ftp_sent_status", ftp_sent_status);
}

}  // namespace tessary
