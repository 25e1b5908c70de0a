// Copying catalogued photos out of the catalog: an asset's HD preview with its people,
// keywords and capture time written in, or its original files unchanged. Sources are only
// read. A copy never replaces a file that is already in the folder: it takes the next free
// name ("name 2.ext", "name 3.ext", …).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary {
struct AppState;
}

namespace tessary::catalog {

inline constexpr size_t kExportMessageCap = 20;

struct ExportAssetsResult {
  std::uint64_t files_exported = 0;
  std::uint64_t assets_skipped = 0;
  std::vector<std::string> errors;  // at most kExportMessageCap, in the order they arose
};

struct AssetTags {
  std::optional<std::string> people, keywords;  // JSON array text as stored
  std::optional<std::int64_t> capture_at;
};

// Copies `source` into `folder` under `file_name`, or the first free "<stem> <n><ext>"
// (n = 2, 3, …). The target is created exclusively, so a file that appears meanwhile is
// never overwritten; a failed copy leaves no partial file. Returns the path written;
// throws tessary::Error with the system's error text.
std::filesystem::path copy_unique(const std::filesystem::path& source,
                                  const std::filesystem::path& folder,
                                  const std::string& file_name);

// Copies `source` over `dest` through a temporary file beside it, so `dest` is either the
// old file or the whole copy. Throws tessary::Error with the system's error text.
void copy_replacing(const std::filesystem::path& source, const std::filesystem::path& dest);

// The asset's people, keywords and capture time, read on a read-only connection. Throws
// tessary::Error "asset <id>: <database error>".
AssetTags read_asset_tags(AppState& app, std::int64_t asset_id);

// The list a stored JSON array of strings holds; anything else is an empty list.
std::vector<std::string> stored_list(const std::optional<std::string>& text);

// ExifTool's arguments that write the tags into `path`: each list value is removed and
// added again, so a value the file already has is not repeated. Empty when there is
// nothing to write.
std::vector<std::string> embed_arguments(const std::vector<std::string>& people,
                                         const std::vector<std::string>& keywords,
                                         std::optional<std::int64_t> capture_at,
                                         const std::string& path);

// Writes the asset's tags into the file with ExifTool. Throws tessary::Error: the tag
// read's error, the locator's, "running exiftool" (cannot start) or "exiftool: <stderr>".
void embed_asset_metadata(AppState& app, std::int64_t asset_id, const std::string& path);

enum class ExportKind { kPreview, kOriginal };

// The whole export, blocking. Throws "creating <folder>" or a database error.
ExportAssetsResult export_assets(AppState& app, const std::vector<std::int64_t>& asset_ids,
                                 const std::string& dest_dir, ExportKind kind);

nlohmann::ordered_json to_json(const ExportAssetsResult& r);

}  // namespace tessary::catalog
