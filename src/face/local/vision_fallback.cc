/*
 * Runs an outside text-recognition program on one image, decodes the JSON it prints into text
 * observations and person boxes, and keeps the short digit texts that sit on a person.
 * run_vision_fallback checks that the program exists, starts it, waits for it within the time and
 * output limits, and turns a timeout, oversized output or failed exit into Error. It then passes
 * the output to parse_vision_result and the decoded result to select_jersey_numbers. The Decoder
 * specializations let ipc::decode build each record and each list element. Boxes arrive with a
 * bottom-left origin and leave with a top-left one.
 */
#include "face/local/vision_fallback.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ipc/decode.h"
#include "platform/process.h"

namespace tessary::face {
namespace {

// Narrowed to 32 bits; values beyond the float range saturate instead of being undefined.
float narrow(double v) {
  // kMax is the largest finite float: 1e39 becomes +infinity, -1e39 becomes -infinity, and NaN
  // fails both tests and is cast unchanged.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace
}  // namespace tessary::face

namespace tessary::ipc {

template <>
struct Decoder<face::VisionTextObservation> {
  static face::VisionTextObservation decode(const Json& v) {
    face::VisionTextObservation o;
    double confidence = 0;
    // The field calls follow the documented key order, which a record given as an array of its
    // fields relies on.
    RecordReader r(v, "VisionTextObservation", 6);
    r.field("text", o.text);
    r.field("confidence", confidence);
    r.field("x", o.x);
    r.field("y", o.y);
    r.field("width", o.width);
    r.field("height", o.height);
    r.finish();
    // Confidence is read as a double and only then narrowed, so an out-of-range value becomes
    // infinity rather than an undefined conversion.
    o.confidence = face::narrow(confidence);
    return o;
  }
};

template <>
struct Decoder<face::VisionPersonRect> {
  static face::VisionPersonRect decode(const Json& v) {
    face::VisionPersonRect p;
    RecordReader r(v, "VisionPersonRect", 4);
    r.field("x", p.x);
    r.field("y", p.y);
    r.field("width", p.width);
    r.field("height", p.height);
    r.finish();
    return p;
  }
};

template <>
struct Decoder<face::VisionResult> {
  static face::VisionResult decode(const Json& v) {
    face::VisionResult result;
    RecordReader r(v, "VisionResult", 2);
    // Each list decodes element by element through the specializations above.
    r.field("observations", result.observations);
    r.field("persons", result.persons);
    r.finish();
    return result;
  }
};

}  // namespace tessary::ipc

namespace tessary::face {
namespace {

// Fraction of the image width or height added to every side of a person box.
constexpr double kPersonMargin = 0.05;

// The top edge of a box whose y is its bottom edge measured from the image's bottom.
double top_from_bottom(double y, double height) {
  // Example: y = 0.2 and height = 0.3 give a top of 0.5; the clamp keeps odd input inside [0, 1].
  return std::clamp(1.0 - y - height, 0.0, 1.0);
}

// "7", "23" and "100" pass; "", "1234" and "7a" fail.
bool is_jersey_text(std::string_view text) {
  return !text.empty() && text.size() <= 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

VisionResult parse_vision_result(std::string_view json) {
  try {
    return ipc::decode<VisionResult>(ipc::parse_payload(json));
  } catch (const ipc::DecodeError& e) {
    // Rethrown as Error with the same message, so callers catch a single error type.
    throw Error(e.what());
  }
}

std::vector<NumberRead> select_jersey_numbers(const VisionResult& result) {
  struct Box {
    double left, top, right, bottom;
  };
  std::vector<Box> persons;
  for (const auto& p : result.persons) {
    const double top = top_from_bottom(p.y, p.height);
    // Example: x = 0.02 and width = 0.2 give left max(-0.03, 0) = 0 and right 0.27.
    persons.push_back({std::max(p.x - kPersonMargin, 0.0), std::max(top - kPersonMargin, 0.0),
                       std::min(p.x + p.width + kPersonMargin, 1.0),
                       std::min(top + p.height + kPersonMargin, 1.0)});
  }
  std::vector<NumberRead> reads;
  for (const auto& o : result.observations) {
    // Trimming comes first, so " 12 " is accepted as "12".
    const std::string_view text = utf8::trim(o.text);
    if (!is_jersey_text(text)) continue;
    const double top = top_from_bottom(o.y, o.height);
    // The centre is what must fall in a box; x = 0.4 and width = 0.1 give cx = 0.45.
    const double cx = o.x + o.width / 2;
    const double cy = top + o.height / 2;
    // With no person detected, every digit text counts as on a person.
    const bool on_person =
        persons.empty() || std::any_of(persons.begin(), persons.end(), [&](const Box& b) {
          return b.left <= cx && cx <= b.right && b.top <= cy && cy <= b.bottom;
        });
    if (!on_person) continue;
    // The stored y is the converted top edge, not the helper's bottom edge.
    reads.push_back(NumberRead{std::string(text), o.confidence, narrow(o.x), narrow(top),
                               narrow(o.width), narrow(o.height)});
  }
  return reads;
}

std::vector<NumberRead> run_vision_fallback(const std::filesystem::path& program,
                                            const std::filesystem::path& image,
                                            const VisionLimits& limits) {
  auto logger = log::target(kOcrLogTarget);
  logger->info("yolo returned 0 candidates — trying vision_ocr fallback for {}", image.string());

  struct stat info {};
  // This only checks that the path exists; a file that cannot be executed fails at spawn instead.
  if (::stat(program.c_str(), &info) != 0) {
    throw Error(fmt::format("vision_ocr sidecar not found at {}", program.string()));
  }

  platform::ProcessOptions options;
  options.search_path = false;
  options.output_limit = limits.max_output;
  std::optional<platform::Child> child;
  try {
    // The optional lets the spawn sit inside the try block while the child is still used after it.
    child.emplace(platform::Child::spawn({program.string(), image.string()}, options));
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("spawning {}", program.string()), e);
  }
  // Standard input is closed at once (no input); a child still running at the limit is
  // killed by its pid and reaped.
  const platform::ProcessResult run = child->communicate({}, limits.timeout);
  if (run.timed_out) {
    throw Error(fmt::format("vision_ocr timed out after {} s", limits.timeout.count()));
  }
  if (run.output_exceeded) throw Error("vision_ocr output too large");
  if (!run.success()) {
    // A child ended by a signal reports "None"; otherwise the exit code is shown, as in "Some(2)".
    const std::string code = run.term_signal != 0 ? "None" : fmt::format("Some({})", run.exit_code);
    throw Error(fmt::format("vision_ocr exit {}: {}", code, utf8::trim(utf8::lossy(run.err))));
  }

  VisionResult result;
  try {
    result = parse_vision_result(run.out);
  } catch (const std::exception& e) {
    // Decode failures keep their message but gain this context.
    throw Error::wrap("parsing vision_ocr JSON", e);
  }
  auto reads = select_jersey_numbers(result);
  logger->info("vision_ocr fallback: persons={} text_obs={} accepted={}", result.persons.size(),
               result.observations.size(), reads.size());
  return reads;
}

}  // namespace tessary::face
