// Headshot indexing and the embedding heal.
//
//   index_headshots               a batch of headshot files becomes new subjects of one
//                                 organization, each with one reference embedding, a
//                                 thumbnail and, when readable, a jersey number
//   heal_organization_embeddings  subjects with a thumbnail but no embedding of the current
//                                 recogniser get one computed from the thumbnail
//   heal_embeddings               the heal over every organization, once, shortly after
//                                 start-up
//
// One item never stops a batch. The writer is locked only for the duplicate test, the
// insert and the jersey update; image and model work run with no lock held. The duplicate
// test is repeated inside the insert transaction, so two runs at once cannot both create
// one Person ID in an organization.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "face/local/detector.h"
#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}
namespace SQLite {
class Database;
}

namespace tessary::processing {

inline constexpr std::string_view kIndexHeadshotsLogTarget =
    "tessary_desktop_lib::processing::index_headshots";
// The model version stored while no engine is registered.
inline constexpr std::string_view kFallbackModelVersion = "adaface_ir101_ft_v2";
inline constexpr std::string_view kNoEngineMessage =
    "Local engine unavailable — detection requires the on-device models.";
// The same without the full stop, as enrolment and subject diagnosis give it.
inline constexpr std::string_view kNoEngineText =
    "Local engine unavailable — detection requires the on-device models";
inline constexpr std::string_view kNoFaceMessage = "No face detected in this image.";

struct IndexHeadshotInput {
  std::string file_path;
  std::string display_name;
  std::string external_id;
};

struct HeadshotIndexItem {
  std::string file_path;
  std::string external_id;
  std::string status = "error";
  std::optional<std::int64_t> subject_id;
  std::optional<double> face_confidence;
  std::optional<std::string> error_message;
};

struct HeadshotIndexSummary {
  std::int64_t organization_id = 0;
  std::int64_t total = 0;
  std::int64_t created = 0;
  std::int64_t no_face = 0;
  std::int64_t duplicate = 0;
  std::int64_t errored = 0;
  std::vector<HeadshotIndexItem> items;
};

ipc::Json to_json(const HeadshotIndexItem& item);
ipc::Json to_json(const HeadshotIndexSummary& summary);

// The recogniser's model version of `engine`, else (no engine) the fallback.
std::string model_version_of(const face::LocalEngine* engine);
// The same for the registered engine.
std::string current_model_version(const AppState& app);

// Inserts one reference row into face_embeddings; throws the database error.
void insert_embedding(SQLite::Database& conn, std::int64_t subject_id,
                      std::span<const std::uint8_t> blob, const std::string& source, double score,
                      const std::string& model_version);

// Decodes the file in the format its extension names (never guessed from the content) and
// converts it to 8-bit RGB. Throws tessary::Error with the decoder's text.
face::RgbImage decode_by_extension(const std::string& path);

HeadshotIndexSummary index_headshots(AppState& app, db::DbPool& pool, std::int64_t organization_id,
                                     std::optional<std::int64_t> category_id,
                                     std::optional<std::int64_t> subcategory_id,
                                     const std::vector<IndexHeadshotInput>& items);

// Throws the selection query's database error.
HeadshotIndexSummary heal_organization_embeddings(db::DbPool& pool, AppState& app,
                                                  std::int64_t organization_id);

// The heal over all organizations, run now (setup schedules it 8 seconds after start-up);
// returns the number of embeddings created and emits `embeddings-healed` when above 0.
std::int64_t heal_embeddings(AppState& app);

// Schedules heal_embeddings on the worker pool's timer; nothing waits for it.
void launch_embedding_heal(AppState& app);

}  // namespace tessary::processing

namespace tessary::ipc {
template <>
struct Decoder<processing::IndexHeadshotInput> {
  static processing::IndexHeadshotInput decode(const Json& v);
};
}  // namespace tessary::ipc
