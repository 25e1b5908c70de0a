/*
 * Reads a jersey number from a headshot with the local engine: it reads the numbers, merges
 * duplicates, takes the most confident read and keeps its digits only when there are one or two of
 * them.
 */
#include "face/ocr.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "app_state.h"
#include "core/log.h"
#include "face/local/jersey.h"
#include "face/local/loader.h"

namespace tessary::face {

std::optional<std::string> read_headshot_jersey(const AppState& app, const RgbImageView& image) {
  // The local copy keeps the engine alive for this call.
  const std::shared_ptr<LocalEngine> engine = app.engine;
  auto logger = log::target(kOcrLogTarget);
  if (!engine) {
    logger->warn("ocr (headshot-full): LocalEngine not initialized — returning no number");
    return std::nullopt;
  }
  if (!engine->jersey) return std::nullopt;

  std::vector<NumberRead> reads =
      merge_duplicate_reads(detect_and_read_numbers(*engine, image, kHeadshotProfile));
  // The stable sort keeps the earlier read first among equal confidences.
  std::stable_sort(reads.begin(), reads.end(), [](const NumberRead& a, const NumberRead& b) {
    return a.confidence > b.confidence;
  });

  std::optional<std::string> number;
  if (!reads.empty()) {
    std::string digits;
    // Non-digits are dropped, so "#7" gives "7", while "123" is rejected below.
    for (char ch : reads.front().text) {
      if (ch >= '0' && ch <= '9') digits.push_back(ch);
    }
    if (!digits.empty() && digits.size() <= 2) number = std::move(digits);
  }
  if (number) {
    logger->info("ocr (headshot-full): parsed={}", *number);
  } else {
    logger->info("ocr (headshot-full): no jersey number above threshold");
  }
  return number;
}

}  // namespace tessary::face
