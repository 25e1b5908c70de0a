// The fixture of the headshot and reference tests: the real command table on a real
// migrated database (organizations 1 and 2 exist), generated detector, recogniser and
// jersey models, and headshots written by the test. The generated detector reports the same
// faces for every image, so a case picks its faces by the engine it registers; the
// recogniser embeds what the image shows inside the face box.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <glib.h>
#include <vips/vips8>

#include "catalog/fixtures.h"
#include "catalog/vips_runtime.h"
#include "face/local/loader.h"
#include "jersey_support.h"
#include "scrfd_support.h"
#include "support/command_fixture.h"
#include "support/models/onnx_models.h"
#include "support/temp_dir.h"

namespace tessary::processing {

// A detection whose box is the 112 × 112 square at (left, top) with the landmarks on the
// alignment template shifted there.
inline face::scrfd_test::Placement face_at(int stride, int col, int row, float score, double left,
                                           double top) {
  face::scrfd_test::Placement p{stride, col, row, 0, score, {}, {}};
  const double cx = face::scrfd_test::centre_x(p), cy = face::scrfd_test::centre_y(p);
  p.dist = {static_cast<float>((cx - left) / stride), static_cast<float>((cy - top) / stride),
            static_cast<float>((left + 112 - cx) / stride),
            static_cast<float>((top + 112 - cy) / stride)};
  p.kps = face::scrfd_test::template_offsets(p, 1, left, top);
  return p;
}

// 640 × 640 packed RGB pixels encoded in the format `suffix` names.
inline std::string encode_640(std::vector<std::uint8_t>& px, const char* suffix) {
  vips::VImage v =
      vips::VImage::new_from_memory(px.data(), px.size(), 640, 640, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t size = 0;
  v.write_to_buffer(suffix, &buf, &size);
  std::string bytes(static_cast<const char*>(buf), size);
  g_free(buf);
  return bytes;
}

// A 640 × 640 headshot with two different patterned squares where the faces are placed;
// other seeds give other patterns.
inline std::string headshot_bytes(const char* format, int seed_a = 1, int seed_b = 3) {
  std::vector<std::uint8_t> px(640 * 640 * 3, 40);
  auto draw = [&](int left, int top, int seed) {
    for (int y = 0; y < 112; ++y) {
      for (int x = 0; x < 112; ++x) {
        std::uint8_t* p = &px[(static_cast<std::size_t>(top + y) * 640 + left + x) * 3];
        p[0] = static_cast<std::uint8_t>((x * 2 + y * seed) % 256);
        p[1] = static_cast<std::uint8_t>((y * 2 + seed * 40) % 256);
        p[2] = static_cast<std::uint8_t>((x * seed + 50) % 256);
      }
    }
  };
  draw(100, 100, seed_a);
  draw(400, 100, seed_b);
  return encode_640(px, format);
}

// A 640 × 640 PNG: a grey background, the 112 × 112 face square at (100, 100) (where the
// engines below place their face) filled with `face`, and, when `red_cell`, the 32 × 32
// grid cell at (160, 160) pure red: the only place the red-cell engine finds a face.
inline std::string portrait_png(std::array<std::uint8_t, 3> face, bool red_cell = false) {
  std::vector<std::uint8_t> px(640 * 640 * 3, 40);
  auto fill = [&](int left, int top, int side, std::array<std::uint8_t, 3> c) {
    for (int y = top; y < top + side; ++y) {
      for (int x = left; x < left + side; ++x) {
        std::copy(c.begin(), c.end(), &px[(static_cast<std::size_t>(y) * 640 + x) * 3]);
      }
    }
  };
  fill(100, 100, 112, face);
  if (red_cell) fill(160, 160, 32, {255, 0, 0});
  return encode_640(px, ".png");
}

// A raw photo that no image decoder reads: a 640 × 640 linear DNG (16-bit samples, DNG tags
// written by ExifTool) without an embedded preview, which only the raw converter develops.
inline std::filesystem::path write_linear_dng(const std::filesystem::path& path) {
  const auto tif = path.parent_path() / (path.stem().string() + "-linear.tif");
  testing::write_image(
      (testing::gradient(640, 640).cast(VIPS_FORMAT_USHORT) * 200).cast(VIPS_FORMAT_USHORT), tif);
  testing::exiftool_write(tif, {"-DNGVersion=1 4 0 0", "-PhotometricInterpretation#=34892",
                                "-UniqueCameraModel=Test", "-ColorMatrix1=1 0 0 0 1 0 0 0 1",
                                "-AsShotNeutral=1 1 1", "-Make=Test", "-Model=Linear"});
  std::filesystem::rename(tif, path);
  return path;
}

class Headshots : public ::testing::Test, public testing::CommandFixture {
 public:
  void SetUp() override {
    catalog::ensure_vips();
    auto w = db().writer();
    w->exec("INSERT INTO organizations (id, name) VALUES (1, 'Riverside'), (2, 'Hillcrest')");
  }

  // One face scoring 0.9, or `faces`; with the jersey pair reading `jersey` when given.
  std::shared_ptr<face::LocalEngine> make_engine(
      std::vector<face::scrfd_test::Placement> faces = {},
      std::optional<std::string> jersey = "07") {
    if (faces.empty()) faces = {face_at(8, 19, 19, 0.9f, 100, 100)};
    std::shared_ptr<face::LocalEngine> eng =
        models_.engine(models_.detector(faces),
                       models_.recognizer(512, face::scrfd_test::recognizer_weights(512)));
    attach_jersey(*eng, jersey);
    return eng;
  }

  // The red-cell detector (a face exactly where an image has its red cell, scoring
  // 0.99609375) with the recogniser and, when given, the jersey pair reading `jersey`.
  std::shared_ptr<face::LocalEngine> make_red_cell_engine(
      std::optional<std::string> jersey = "07") {
    face::scrfd_test::Placement first = face_at(32, 5, 5, 0.5f, 100, 100);
    face::scrfd_test::Placement second = first;  // the cell's other anchor, the same box
    second.anchor = 1;
    const auto path = models_.next_path("red-cells");
    testing::write_red_cell_detector(path, face::scrfd_test::heads({first, second}));
    std::shared_ptr<face::LocalEngine> eng =
        models_.engine(path, models_.recognizer(512, face::scrfd_test::recognizer_weights(512)));
    attach_jersey(*eng, jersey);
    return eng;
  }

  void attach_jersey(face::LocalEngine& eng, const std::optional<std::string>& jersey) {
    if (!jersey) return;
    // A number box centred in the middle of the image width, below the faces.
    face::LocalEngine pair =
        jersey_.engine(jersey_.detector({face::jersey_test::corners(290, 470, 350, 530, 0.9f)}),
                       jersey_.reader(*jersey));
    eng.jersey = std::move(pair.jersey);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = files_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  static ipc::Json item(const std::string& path, const std::string& name, const std::string& id) {
    return {{"file_path", path}, {"display_name", name}, {"external_id", id}};
  }

  ipc::Json index(const ipc::Json& items, std::int64_t org = 1, ipc::Json category = nullptr) {
    return ok("processing_index_headshots",
              {{"organizationId", org}, {"categoryId", category}, {"items", items}});
  }

  std::int64_t count(const std::string& sql) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  std::vector<std::pair<std::string, ipc::Json>> events_named(const std::string& name) {
    std::vector<std::pair<std::string, ipc::Json>> out;
    for (auto& e : events_.events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  face::scrfd_test::Models models_;
  face::jersey_test::Models jersey_;
  testing::TempDir files_;
};

}  // namespace tessary::processing
