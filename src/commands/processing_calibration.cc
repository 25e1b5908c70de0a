/*
 * Exposes the matcher's diagnostic commands: inspection of one detection, four flag setters and
 * the calibration report. The flag setters come from flag_command, which returns a closure fixed
 * to a target, the name of the argument holding the id and the flag kind; each closure reads the
 * id and an on/off bool, then calls the photo or detection setter under the writer.
 */
#include "commands/processing_calibration.h"

#include <cstdint>
#include <string_view>

#include "db/pool.h"
#include "jobs/calibration.h"
#include "jobs/inspection.h"

namespace tessary {
namespace {

ipc::Json processing_inspect_detection(const Call& c) {
  db::DbPool& pool = c.db();
  const auto detection_id = c.args.get<std::int64_t>("detectionId");
  // An absent topK falls back to jobs::kDefaultInspectionTopK; a present one is decoded as an
  // unsigned 64-bit value.
  const auto top_k = c.args.opt<std::uint64_t>("topK").value_or(jobs::kDefaultInspectionTopK);
  return jobs::to_json(jobs::inspect_detection(pool, detection_id, top_k));
}

enum class FlagTarget { kPhoto, kDetection };

CommandBody flag_command(FlagTarget target, std::string_view id_key, jobs::CalibrationFlag flag) {
  // Captures by value; id_key is a string_view, so it stays valid only because every caller passes
  // a string literal.
  return [target, id_key, flag](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    const auto id = c.args.get<std::int64_t>(id_key);
    const auto on = c.args.get<bool>("flag");
    auto w = pool.writer();
    if (target == FlagTarget::kPhoto) {
      jobs::set_photo_calibration_flag(*w, id, flag, on);
    } else {
      jobs::set_detection_calibration_flag(*w, id, flag, on);
    }
    return nullptr;
  };
}

ipc::Json processing_calibration_report(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  const auto min_pct = c.args.opt<double>("minBboxPctOfLargest");
  jobs::CalibrationReport report;
  {
    auto w = pool.writer();
    report = jobs::calibration_report(*w, job_id, min_pct);
  }
  return jobs::to_json(report);
}

}  // namespace

void register_processing_calibration_commands(CommandTable& table) {
  using jobs::CalibrationFlag;
  table.add("processing_inspect_detection", processing_inspect_detection);
  table.add("processing_set_photo_excluded_from_calibration",
            flag_command(FlagTarget::kPhoto, "photoId", CalibrationFlag::kExcluded));
  table.add("processing_set_photo_ocr_miss_flag",
            flag_command(FlagTarget::kPhoto, "photoId", CalibrationFlag::kOcrMiss));
  table.add("processing_set_excluded_from_calibration",
            flag_command(FlagTarget::kDetection, "detectionId", CalibrationFlag::kExcluded));
  table.add("processing_set_ocr_miss_flag",
            flag_command(FlagTarget::kDetection, "detectionId", CalibrationFlag::kOcrMiss));
  table.add("processing_calibration_report", processing_calibration_report);
}

}  // namespace tessary
