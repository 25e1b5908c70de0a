// Hand-built embeddings for the matching tests: vectors in the plane of the first two axes
// whose single-precision norm is exactly 1, so a cosine against an axis is exactly the
// coordinate on it, in any summation order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "face/embedding.h"

namespace tessary::testing {

// The axis vector e_k of 512 dimensions, scaled by `length`.
inline std::vector<float> axis(std::size_t k, float length = 1.0f) {
  std::vector<float> v(face::kEmbeddingDims, 0.0f);
  v[k] = length;
  return v;
}

// (x, y, 0, …) with y ≥ 0 chosen so that sqrt(x² + y²) is exactly 1 in single precision:
// its cosine against axis(0) is x and against axis(1) is y, bit for bit.
inline std::vector<float> unit2(float x) {
  float y = std::sqrt(1.0f - x * x);
  auto v = axis(0, x);
  v[1] = y;
  while (std::sqrt(face::dot(v, v)) > 1.0f) v[1] = y = std::nextafter(y, 0.0f);
  while (std::sqrt(face::dot(v, v)) < 1.0f) v[1] = y = std::nextafter(y, 2.0f);
  EXPECT_EQ(std::sqrt(face::dot(v, v)), 1.0f) << "no exact unit vector at x = " << x;
  return v;
}

// The y coordinate unit2(x) settles on.
inline float unit2_y(float x) {
  return unit2(x)[1];
}

inline float below(float v) {
  return std::nextafter(v, -1.0f);
}

}  // namespace tessary::testing
