// The engine's per-photo operation: every face of one photo with its box, score, identity
// embedding, focus and jersey number, plus the jersey numbers read anywhere in the photo.
//
//   detect_faces            decode, detect (detector.h), optionally read jersey numbers over
//                           the whole photo (jersey.h), then per face: align, warp, focus,
//                           embed, attach the number read below it
//   embed_subject_headshot  detect_faces on the bytes of an image file
//   torso_crop              the region below a face that kit colours are sampled from
//
// The per-face stages are exposed on their own (estimate_similarity, warp_face,
// focus_measure, embed_face, jersey_for_face) for callers and tests that need one of them.
//
// Alignment maps the five landmarks onto a fixed 112 × 112 template with a similarity
// transform (rotation, uniform scale, translation): the best two-point fit by inlier count
// (squared distance 9 or less in template pixels), refitted over its inliers. The recogniser
// takes (1, 3, 112, 112) RGB planes scaled to -1..1 at its first input and must give
// exactly 512 finite values at its first output; the embedding is that output L2-normalised.
//
// Locks: the detector session for its run, then per face the recogniser session for its
// run; never two at once, and no decoding or image work under either.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "face/color_choice.h"
#include "face/local/detector.h"

namespace tessary::face {

struct LocalEngine;

inline constexpr std::string_view kPipelineLogTarget = "tessary_desktop_lib::face::local::pipeline";

inline constexpr int kFaceCropSide = 112;
inline constexpr std::size_t kEmbeddingLength = 512;
// Where the five landmarks go in the aligned crop, in landmark order.
inline constexpr std::array<std::array<double, 2>, 5> kAlignmentTemplate = {{
    {38.2946, 51.6963},
    {73.5318, 51.5014},
    {56.0252, 71.7366},
    {41.5493, 92.3655},
    {70.7299, 92.2041},
}};
inline constexpr double kInlierThreshold = 9.0;  // squared template pixels
inline constexpr double kDegenerate = 1e-9;

struct LocalFace {
  double bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;  // fractions of the photo
  double score = 0;
  std::vector<float> embedding;  // 512 values, L2-normalised
  std::optional<double> focus;
  std::optional<std::string> jersey;
};

// One full-image jersey reading: its box as fractions of the photo.
struct JerseyRead {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
  float confidence = 0;
};

struct LocalDetectOutput {
  std::vector<LocalFace> faces;  // detector order; faces that failed a stage are missing
  std::vector<JerseyRead> jersey_reads;
  std::size_t face_count = 0;
};

// Maps (x, y) in photo pixels to (a·x − b·y + tx, b·x + a·y + ty) in crop pixels.
struct SimilarityTransform {
  double a = 1, b = 0, tx = 0, ty = 0;
};

// The similarity transform taking `landmarks` (five (x, y) points) onto the template.
// Throws tessary::Error "similarity refit on inliers failed" or "similarity transform is
// singular".
SimilarityTransform estimate_similarity(const std::array<float, 10>& landmarks);

// The 112 × 112 RGB crop (rows packed): each crop pixel samples the photo bilinearly at the
// inverse transform of its integer coordinates; outside the photo is black.
std::vector<std::uint8_t> warp_face(const RgbImageView& image, const SimilarityTransform& t);

// Variance of the 4-neighbour Laplacian of the crop's grey values over its interior.
double focus_measure(std::span<const std::uint8_t> crop);

// Runs the recogniser on one aligned crop; the L2-normalised embedding. Throws
// tessary::Error when the run fails or its output breaks the contract.
std::vector<float> embed_face(const LocalEngine& engine, std::span<const std::uint8_t> crop);

// The text of the first reading (in `reads`' order) centred in the region below the face:
// from 0.75 face widths left of it to 0.75 right of it, from its bottom edge down five face
// heights further; bounds inclusive.
std::optional<std::string> jersey_for_face(double x, double y, double w, double h,
                                           std::span<const JerseyRead> reads);

// Every face of the photo. `photo_path`, when given, is the file the bytes came from; the
// jersey reading's outside-program fallback reads it. Throws tessary::Error only when
// decoding or detection fails; a face failing a later stage is logged and left out.
LocalDetectOutput detect_faces(const LocalEngine& engine, std::string_view bytes,
                               bool skip_full_image_ocr,
                               const std::optional<std::filesystem::path>& photo_path = {});

// The whole file at `path`. Throws tessary::Error "reading <path>" with the system's reason
// as its cause when the file cannot be read.
std::string read_photo_bytes(const std::filesystem::path& path);

// detect_faces on the whole file at `path` (read_photo_bytes).
LocalDetectOutput embed_subject_headshot(const LocalEngine& engine,
                                         const std::filesystem::path& path,
                                         bool skip_full_image_ocr);

// Where one image must give one reference: the face with the highest score, the last listed
// among equal scores. `faces` must not be empty.
const LocalFace& best_face(const std::vector<LocalFace>& faces);

// The region below a face box (fractions): two face widths wide, centred on the face, and
// three face heights tall from its bottom edge, cut to the image. Nothing when it has no
// whole pixel row or column.
std::optional<RgbImage> torso_crop(const RgbImageView& image, float x, float y, float w, float h);

}  // namespace tessary::face
