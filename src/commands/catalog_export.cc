/*
 * Implements two export commands: many catalogued assets into a folder, run by export_assets on
 * the blocking pool, and one source file copied to a chosen path, with the asset's metadata
 * embedded when an asset id is given. Blocking work goes through on_blocking_pool, so unexpected
 * failures carry a task-join context.
 */
#include "commands/catalog_export.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "catalog/export.h"
#include "catalog/ingest_log.h"
#include "commands/blocking_task.h"
#include "commands/catalog.h"
#include "core/error.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

ipc::Json catalog_export_assets(const Call& c) {
  // c.db() and volume_identities(c) are called only for their checks, which throw when that state
  // is missing.
  c.db();
  volume_identities(c);
  const auto ids = c.args.get<std::vector<std::int64_t>>("assetIds");
  const auto dest_dir = c.args.get<std::string>("destDir");
  const auto kind_text = c.args.get<std::string>("kind");
  // Only "preview" and "original" are accepted. Any other text, for example "thumb", fails with
  // "unknown export kind: thumb" before any work starts.
  catalog::ExportKind kind;
  if (kind_text == "preview") {
    kind = catalog::ExportKind::kPreview;
  } else if (kind_text == "original") {
    kind = catalog::ExportKind::kOriginal;
  } else {
    throw Error(fmt::format("unknown export kind: {}", kind_text));
  }
  AppState& app = c.app;
  return catalog::to_json(on_blocking_pool(c, "catalog export task join", [&] {
    return catalog::export_assets(app, ids, dest_dir, kind);
  }));
}

ipc::Json catalog_export_file(const Call& c) {
  c.db();
  const auto src = c.args.get<std::string>("srcPath");
  const auto dest = c.args.get<std::string>("destPath");
  const auto asset_id = c.args.opt<std::int64_t>("assetId");

  struct stat st {};
  // The source is checked before the destination folders are created, so a missing source leaves
  // nothing behind.
  if (::stat(src.c_str(), &st) != 0) throw Error(fmt::format("source not found: {}", src));
  const fs::path parent = fs::path(dest).parent_path();
  // A bare file name such as "out.jpg" has an empty parent, and no folder is created.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw Error(fmt::format("creating {}: {}", parent.string(), ec.message()));
  }
  AppState& app = c.app;
  on_blocking_pool(c, "export task join", [&] {
    try {
      catalog::copy_replacing(src, dest);
    } catch (const std::exception& e) {
      // A failed copy fails the command before any embedding is tried.
      throw Error(fmt::format("copy to {}: {}", dest, e.what()));
    }
    // Without an assetId, the plain copy is the whole export.
    if (!asset_id) return;
    try {
      catalog::embed_asset_metadata(app, *asset_id, dest);
    } catch (const std::exception& e) {
      catalog::ingest_log()->warn("export metadata embed failed (asset {}): {}", *asset_id,
                                  full_message(e));
      // The copy is there, but without what the caller asked to have written into it.
      throw Error(fmt::format("exported {}, but writing its metadata failed: {}", dest, e.what()));
    }
  });
  return nullptr;
}

}  // namespace

void register_catalog_export_commands(CommandTable& table) {
  table.add("catalog_export_assets", catalog_export_assets);
  table.add("catalog_export_file", catalog_export_file);
}

}  // namespace tessary
