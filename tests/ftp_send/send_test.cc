// Sending photos to real FTP servers on 127.0.0.1: vsftpd (plain and FTPS) for what
// arrives on the server's disk, pyftpdlib servers scripted by the test for refusals and
// servers that break mid-send, through the `ftp_send` command on a real migrated database
// and the real secret store, and through the job itself where a short time-out is needed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "delivery/ftp/send.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "secrets/store.h"
#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/ftp_servers.h"
#include "support/log_capture.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using delivery::ftp::FtpSendJob;
using delivery::ftp::FtpSendSummary;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A distinctive password, so that its text can be searched for in logs, error messages and the
// database file.
constexpr const char* kPassword = "pw-Zx81-never-in-a-log";

// Whole file as raw bytes, or an empty string if it cannot be opened.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, then writes the bytes exactly.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that no compressor or decoder makes sense of, so a changed byte shows.
std::string noise(size_t n, unsigned seed) {
  // A fixed seed always yields the same bytes. Each byte comes from the state shifted right by 16,
  // so the low bits of the state are not used.
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// A uniform three-band image of the given colour, as 8-bit values.
vips::VImage flat(int w, int h, std::vector<double> rgb) {
  catalog::ensure_vips();
  return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + rgb)
      .cast(VIPS_FORMAT_UCHAR);
}

// Soft stripes and gradients, so the encoder has something to work on.
vips::VImage scene(int w, int h) {
  catalog::ensure_vips();
  // Band 0 of xyz is x and band 1 is y. Red follows a sine of x, green ramps with y and blue ramps
  // with x, each scaled to 0–255.
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage stripes = (xy[0] / 17).sin() * 60 + 128;
  return vips::VImage::bandjoin({stripes, xy[1] * (255.0 / h), xy[0] * (255.0 / w)})
      .cast(VIPS_FORMAT_UCHAR);
}

// The options use libvips' bracket syntax appended to the file name. The default writes quality 95
// and strips metadata.
fs::path write_image(const vips::VImage& image, const fs::path& path,
                     const std::string& options = "[Q=95,strip]") {
  fs::create_directories(path.parent_path());
  image.write_to_file((path.string() + options).c_str());
  return path;
}

// Decodes by content rather than by file extension, into memory the image owns.
vips::VImage load(const fs::path& path) {
  catalog::ensure_vips();
  return vips::VImage::new_from_buffer(file_bytes(path), "").copy_memory();
}

// Runs exiftool with a 60-second limit. A non-zero exit fails the test, but the output is still
// returned.
std::string exiftool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{exiftool_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run_process(argv, {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Sends through the `ftp_send` command to local servers. The CA and certificate are shared by the
// suite, and the served folder is per test.
class SendFixture : public ::testing::Test, public CommandFixture {
 protected:
  static void SetUpTestSuite() {
    // The secret store is opened once per process. The static flag keeps later suites in the same
    // process from initialising it again.
    static TempDir keys_dir;
    static const bool opened = [] {
      secrets::init(keys_dir.path(), std::make_shared<platform::MemoryKeyStore>());
      return true;
    }();
    (void)opened;
    dir_ = new TempDir();
    ca_ = new TestCa(dir_->path());
    trusted_ = new TrustedCa(ca_->cert());
    cert_ = new CertFiles(ca_->issue("server", "IP:127.0.0.1,DNS:localhost"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete trusted_;
    delete ca_;
    delete dir_;
  }

  // A destination on 127.0.0.1 with its password set; `fields` override the defaults
  // (no transform, no metadata, no watermark).
  std::int64_t destination(int port, const std::string& user, ipc::Json fields = {},
                           const std::string& password = kPassword) {
    ipc::Json input = {{"name", "Club FTP"}, {"host", "127.0.0.1"},     {"port", port},
                       {"username", user},   {"embed_metadata", false}, {"max_long_edge", 0},
                       {"remote_path", "/"}, {"watermark_opacity", 0}};
    if (fields.is_object()) {
      for (const auto& [k, v] : fields.items()) input[k] = v;
    }
    const auto id = ok("ftp_destinations_create", {{"input", input}}).get<std::int64_t>();
    EXPECT_EQ(ok("ftp_destinations_set_password", {{"id", id}, {"password", password}}), nullptr);
    return id;
  }
  // Uses `call`, not `ok`, so a test can inspect both successful and failed replies.
  CommandReply send(std::int64_t id, const std::vector<std::string>& paths) {
    return call("ftp_send", {{"destinationId", id}, {"filePaths", paths}});
  }
  ipc::Json row(std::int64_t send_id) { return ok("ftp_sends_get", {{"id", send_id}}); }
  // Expects exactly one send row. If there is none, it returns an empty Json so the caller's
  // checks fail rather than index past the end.
  ipc::Json only_row() {
    const auto rows = ok("ftp_sends_list", {{"limit", -1}});
    EXPECT_EQ(rows.size(), 1u) << rows;
    return rows.empty() ? ipc::Json() : rows[0];
  }
  // Scripted-server options: serve served() and accept alice with kPassword. Any options passed in
  // are kept.
  ipc::Json scripted(nlohmann::json options) {
    fs::create_directories(temp_ / "served");
    options["root"] = (temp_ / "served").string();
    options["user"] = "alice";
    options["password"] = kPassword;
    return options;
  }
  fs::path served() const { return temp_ / "served"; }

  static TempDir* dir_;
  static TestCa* ca_;
  static TrustedCa* trusted_;
  static CertFiles* cert_;
  TempDir temp_;
};
TempDir* SendFixture::dir_ = nullptr;
TestCa* SendFixture::ca_ = nullptr;
TrustedCa* SendFixture::trusted_ = nullptr;
CertFiles* SendFixture::cert_ = nullptr;

TEST_F(SendFixture, UntransformedFilesArriveByteForByteWithSidecarsInACreatedFolder) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "FTPS" : "FTP");
    TempDir server_dir;
    VsftpdServer server(server_dir.path(), secure ? cert_ : nullptr);
    const fs::path src = temp_ / (secure ? "tls" : "plain");
    // A 120 × 80 JPEG. With max_long_edge left at 0, it is sent without re-encoding.
    const auto jpeg = write_image(scene(120, 80), src / "shoot" / "IMG_0007.JPG");
    const auto png = src / "shoot" / "logo.png";
    write_test_image(png, 30, 20);
    const auto raw = src / "shoot" / "IMG_0008.CR2";
    // 300,000 noise bytes stand in for a raw file, so any change to a byte would show.
    write_file(raw, noise(300'000, 8));
    // Shares the raw file's stem. It is not in the send list, yet it must arrive (checked below).
    write_file(src / "shoot" / "IMG_0008.xmp", "<x:xmpmeta>sidecar</x:xmpmeta>");
    // A crop never makes a PNG or a raw file into a JPEG.
    for (const auto& p : {png, raw}) {
      ok("crops_set", {{"filePath", p.string()},
                       {"crop",
                        {{"crop_x", 0.1},
                         {"crop_y", 0.1},
                         {"crop_w", 0.5},
                         {"crop_h", 0.5},
                         {"rotation_deg", 3}}}});
    }
    // Metadata is on and a watermark path is set to a file that was never written, and the files
    // must still arrive unchanged. The relative remote path is created under the user's upload
    // folder.
    const auto id = destination(server.port(), VsftpdServer::kUser,
                                {{"secure", secure},
                                 {"remote_path", "upload/a/b"},
                                 {"embed_metadata", true},
                                 {"watermark_image_path", (src / "none.png").string()},
                                 {"watermark_opacity", 80}});
    LogCapture send_log("tessary_desktop_lib::ftp::send");
    LogCapture command_log("tessary_desktop_lib::commands::ftp");

    const std::vector<std::string> paths{jpeg.string(), png.string(), raw.string()};
    const auto reply = send(id, paths);
    ASSERT_TRUE(reply.ok) << reply.value;
    const auto& summary = reply.value;
    const fs::path landed = server.upload_dir() / "a" / "b";
    std::int64_t total = 0;
    // The expected total_bytes is the sum of the source file sizes.
    for (const auto& p : paths) {
      EXPECT_EQ(file_bytes(landed / fs::path(p).filename()), file_bytes(p)) << p;
      total += static_cast<std::int64_t>(fs::file_size(p));
    }
    EXPECT_EQ(file_bytes(landed / "IMG_0008.xmp"), "<x:xmpmeta>sidecar</x:xmpmeta>");

    EXPECT_EQ(summary["status"], "success");
    EXPECT_EQ(summary["success_count"], 3);
    EXPECT_EQ(summary["failure_count"], 0);
    EXPECT_EQ(summary["total_bytes"], total);
    ASSERT_EQ(summary["outcomes"].size(), 3u);
    // The PNG's outcome reports its file size as the bytes sent.
    EXPECT_EQ(summary["outcomes"][1], (ipc::Json{{"source_path", png.string()},
                                                 {"bytes", fs::file_size(png)},
                                                 {"ok", true},
                                                 {"error", nullptr}}));

    const auto stored = row(summary["send_id"].get<std::int64_t>());
    EXPECT_EQ(stored["status"], "success");
    EXPECT_EQ(stored["destination_id"], id);
    EXPECT_EQ(stored["destination_name"], "Club FTP");
    EXPECT_EQ(stored["destination_host"], "127.0.0.1");
    EXPECT_EQ(stored["file_count"], 3);
    EXPECT_EQ(stored["success_count"], 3);
    EXPECT_EQ(stored["total_bytes"], total);
    EXPECT_EQ(stored["error"], nullptr);
    // The requested paths are stored as one JSON array in text form.
    EXPECT_EQ(stored["file_paths_json"], ipc::Json(paths).dump());
    EXPECT_EQ(stored["outcomes_json"], summary["outcomes"].dump());
    EXPECT_TRUE(stored["finished_at"].is_string());

    EXPECT_THAT(send_log.text() + command_log.text(), Not(HasSubstr(kPassword)));
    // Deleting the destination unlinks its send row but keeps it.
    ok("ftp_destinations_delete", {{"id", id}});
    EXPECT_EQ(row(summary["send_id"].get<std::int64_t>())["destination_id"], nullptr);
  }
  // The database file never holds the password, for either mode.
  EXPECT_THAT(file_bytes(db().path()), Not(HasSubstr(kPassword)));
}

// A JPEG is re-encoded whenever a limit is set: downscaled to fit, turned upright by its
// Orientation tag, and sent with the tag removed. A limit of 0 sends the file's bytes, and a
// cropped PNG is sent unchanged.
TEST_F(SendFixture, JpegsAreResizedTurnedUprightAndLeftAloneAsAsked) {
  TempDir server_dir;
  VsftpdServer server(server_dir.path(), nullptr);
  // 900 × 600, so a limit of 300 gives 300 × 200.
  const auto wide = write_image(scene(900, 600), temp_ / "wide.jpg");
  // Stored landscape with a red block top left; Orientation 6 shows it turned clockwise.
  const auto portrait = temp_ / "portrait.jpeg";
  {
    catalog::ensure_vips();
    vips::VImage xy = vips::VImage::xyz(300, 200);
    write_image(
        ((xy[0] < 60) & (xy[1] < 60))
            .ifthenelse(std::vector<double>{230, 20, 20}, std::vector<double>{128, 128, 128})
            .cast(VIPS_FORMAT_UCHAR),
        portrait);
    // Sets the numeric Orientation value 6 without touching the pixels. The stored image stays 300
    // × 200.
    exiftool({"-q", "-overwrite_original", "-Orientation#=6", portrait.string()});
  }
  const auto cropped_png = temp_ / "c.png";
  write_test_image(cropped_png, 40, 40);
  // The crop in its array form. It must not change how the PNG is sent.
  ok("crops_set", {{"filePath", cropped_png.string()}, {"crop", {0.0, 0.0, 0.5, 0.5, 0.0}}});

  // jpeg_quality 250 is stored unchecked, and every case still succeeds. A limit of 950 is above
  // 900, so the size is kept but the bytes change through re-encoding.
  struct Case {
    std::string name;
    std::int64_t limit;
    fs::path file;
    int want_w, want_h;
    bool reencoded;
  } cases[] = {
      {"limit 300", 300, wide, 300, 200, true},
      {"limit above the size re-encodes as is", 950, wide, 900, 600, true},
      {"no limit sends the file", 0, wide, 900, 600, false},
      {"upright", 1000, portrait, 200, 300, true},
      {"cropped PNG", 300, cropped_png, 40, 40, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder for each case, because the same source file is sent by three of them.
    const std::string folder = fmt::format("upload/case{}", n++);
    const auto id =
        destination(server.port(), VsftpdServer::kUser,
                    {{"max_long_edge", c.limit}, {"remote_path", folder}, {"jpeg_quality", 250}});
    const auto reply = send(id, {c.file.string()});
    ASSERT_TRUE(reply.ok) << reply.value;
    ASSERT_EQ(reply.value["status"], "success") << reply.value;
    // The folder already begins with "upload/", so the path is built from the upload folder's
    // parent.
    const fs::path got = server.upload_dir().parent_path() / folder / c.file.filename();
    const std::string bytes = file_bytes(got);
    // total_bytes counts what was actually sent, not the size of the source file.
    EXPECT_EQ(reply.value["total_bytes"], bytes.size());
    // The bytes are identical exactly when the case expects no re-encode.
    EXPECT_EQ(bytes == file_bytes(c.file), !c.reencoded);
    const vips::VImage image = load(got);
    EXPECT_EQ(image.width(), c.want_w);
    EXPECT_EQ(image.height(), c.want_h);
  }
  // The stored top-left block is at the top right once upright.
  const vips::VImage upright = load(server.upload_dir() / "case3/portrait.jpeg");
  // After a clockwise turn of the 300 × 200 image, the stored 60 × 60 block at the top left covers
  // x 140–199 and y 0–59 of the 200 × 300 result. So (170, 30) is red and (30, 30) is grey.
  EXPECT_GT(upright.getpoint(170, 30)[0], 200);
  EXPECT_LT(upright.getpoint(30, 30)[0], 150);
  // The Orientation tag is gone, so the upright pixels are not turned a second time by a viewer.
  EXPECT_EQ(
      exiftool({"-s3", "-Orientation", (server.upload_dir() / "case3/portrait.jpeg").string()}),
      "");
}

// The watermark is blended at its opacity, in the corner or centre its position names. An unknown
// or wrongly cased position goes bottom-right. Opacity 0 or a missing file adds nothing, and an
// unreadable file is logged and skipped.
TEST_F(SendFixture, WatermarkLandsWhereThePositionSaysBlendedByItsOpacity) {
  TempDir server_dir;
  VsftpdServer server(server_dir.path(), nullptr);
  // Quality 100 keeps the grey close to 128 after JPEG compression.
  const auto photo =
      write_image(flat(400, 300, {128, 128, 128}), temp_ / "grey.jpg", "[Q=100,strip]");
  // Pure red at alpha 128; at 10 % of the 400-pixel long edge it keeps its 40 × 40 size.
  const auto mark = temp_ / "mark.png";
  {
    catalog::ensure_vips();
    // Four bands marked as sRGB, so the fourth band is read as alpha.
    vips::VImage rgba =
        (vips::VImage::black(40, 40, vips::VImage::option()->set("bands", 4)) +
         std::vector<double>{255, 0, 0, 128})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgba.write_to_file(mark.string().c_str());
  }
  // Alpha 128 × 0.5 = 64 over opaque grey: 128 + 127·64/255 and 128·(1 − 64/255), truncated.
  const std::vector<double> blended{159, 95, 95}, grey{128, 128, 128};
  // Margin round(0.02 × 400) = 8; the watermark's centre for each position.
  struct Case {
    // For example, top-left puts the mark's origin at the 8-pixel margin, so its centre is 8 + 20
    // = 28. Top-right gives 400 − 8 − 40 = 352, so its centre is 372. "Top-Left" matches no
    // position and lands at the bottom-right centre.
    std::string position;
    std::int64_t opacity;
    std::string mark_path;
    int cx, cy;  // -1: no watermark anywhere
  } cases[] = {
      {"top-left", 50, mark.string(), 28, 28},
      {"top-right", 50, mark.string(), 372, 28},
      {"bottom-left", 50, mark.string(), 28, 272},
      {"bottom-right", 50, mark.string(), 372, 272},
      {"center", 50, mark.string(), 200, 150},
      {"Top-Left", 50, mark.string(), 372, 272},
      {"top-left", 0, mark.string(), -1, -1},
      {"top-left", 50, (temp_ / "missing.png").string(), -1, -1},
      // Unreadable: the photo goes without it, and the log says why.
      {"top-left", 50, (temp_ / "broken.png").string(), -1, -1},
  };
  // Written after the cases are built but before any send reads it.
  write_file(temp_ / "broken.png", "not a picture");
  LogCapture log("tessary_desktop_lib::ftp::send");
  // The five possible centres. Every image is checked at all five, so a mark must show at its own
  // centre and nowhere else.
  const std::pair<int, int> probes[] = {{28, 28}, {372, 28}, {28, 272}, {372, 272}, {200, 150}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} % of {}", c.position, c.opacity, c.mark_path));
    const std::string folder = fmt::format("upload/wm{}", n++);
    // Limit 1000 is above the 400-pixel edge, which forces a re-encode without any resize. A scale
    // of 10 % keeps the mark at 40 × 40.
    const auto id = destination(server.port(), VsftpdServer::kUser,
                                {{"max_long_edge", 1000},
                                 {"jpeg_quality", 100},
                                 {"remote_path", folder},
                                 {"watermark_image_path", c.mark_path},
                                 {"watermark_position", c.position},
                                 {"watermark_opacity", c.opacity},
                                 {"watermark_scale_pct", 10}});
    const auto reply = send(id, {photo.string()});
    ASSERT_TRUE(reply.ok) << reply.value;
    ASSERT_EQ(reply.value["status"], "success") << reply.value;
    const vips::VImage got = load(server.upload_dir().parent_path() / folder / "grey.jpg");
    for (const auto& [x, y] : probes) {
      const auto px = got.getpoint(x, y);
      const auto& want = (x == c.cx && y == c.cy) ? blended : grey;
      for (int ch = 0; ch < 3; ++ch) {
        // A tolerance of 2 absorbs JPEG rounding at quality 100.
        EXPECT_NEAR(px[ch], want[ch], 2) << "at " << x << "," << y << " channel " << ch;
      }
    }
  }
  // The broken file's decoding error is logged with the photo's path. A missing file is skipped
  // without any log line.
  EXPECT_THAT(log.text(), HasSubstr("warning watermark composite failed for " + photo.string() +
                                    ": decoding watermark " + (temp_ / "broken.png").string()))
      << log.text();
  EXPECT_THAT(log.text(), Not(HasSubstr("missing.png")));
}

// composite_over clips the mark to the photo at any offset, including negative ones, and gives the
// photo an alpha band. watermark_origin uses signed arithmetic.
TEST(WatermarkComposite, ClipsToThePhotoWhereverThePositionIs) {
  // A 3 × 2 opaque photo; an opaque 4 × 4 watermark of value 200 at various corners.
  imaging::Raster mark(4, 4, 4);
  // Every fourth byte is alpha (255). The colour bands are 200.
  for (size_t i = 0; i < mark.pixels.size(); ++i) mark.pixels[i] = i % 4 == 3 ? 255 : 200;
  struct Case {
    // For example, (-3, -3) leaves only the mark's last pixel, which lands on photo pixel 0. (-1,
    // -1) covers all six pixels, and (-4, 0) lies wholly to the left.
    long x, y;
    std::vector<int> covered;  // photo pixels (y * 3 + x) the watermark covers
  } cases[] = {
      {-3, -3, {0}}, {2, 1, {5}}, {-2, -3, {0, 1}}, {-4, 0, {}},
      {3, 0, {}},    {0, 2, {}},  {-10, -10, {}},   {-1, -1, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // A fresh three-band photo with every value 10 for each case.
    imaging::Raster photo(3, 2, 3);
    std::fill(photo.pixels.begin(), photo.pixels.end(), 10);
    delivery::ftp::composite_over(photo, mark, c.x, c.y);
    // Compositing adds an alpha band, and it reads 255 everywhere, covered or not.
    ASSERT_EQ(photo.bands, 4);
    for (int p = 0; p < 6; ++p) {
      const bool covered = std::find(c.covered.begin(), c.covered.end(), p) != c.covered.end();
      EXPECT_EQ(photo.pixels[p * 4], covered ? 200 : 10) << c.x << "," << c.y << " pixel " << p;
      EXPECT_EQ(photo.pixels[p * 4 + 3], 255);
    }
  }
  // Positions, with the arithmetic signed: a watermark wider than the photo starts left of it.
  using delivery::ftp::watermark_origin;
  // With a 2-pixel margin, top-right gives x = 100 − 2 − 150 = −52 and y = 2. Centre gives (100 −
  // 150) / 2 = −25 and (50 − 10) / 2 = 20. With a 3 × 3 mark, 97 / 2 and 47 / 2 truncate to 48 and
  // 23. The unknown "sideways" gives the bottom-right origin 88, 38.
  EXPECT_EQ(watermark_origin("top-right", 100, 50, 150, 10), std::make_pair(-52L, 2L));
  EXPECT_EQ(watermark_origin("center", 100, 50, 150, 10), std::make_pair(-25L, 20L));
  EXPECT_EQ(watermark_origin("center", 100, 50, 3, 3), std::make_pair(48L, 23L));
  EXPECT_EQ(watermark_origin("sideways", 100, 50, 10, 10), std::make_pair(88L, 38L));
}

// Within one send, a second file with an already used name but from a different folder is refused
// before upload, so the first upload is not overwritten.
TEST_F(SendFixture, SameNameFromAnotherFolderIsRefusedNotOverwritten) {
  TempDir server_dir;
  VsftpdServer server(server_dir.path(), nullptr);
  const auto first = temp_ / "cam1" / "IMG_0001.JPG";
  const auto second = temp_ / "cam2" / "IMG_0001.JPG";
  write_file(first, noise(5000, 1));
  write_file(second, noise(7000, 2));
  const auto id = destination(server.port(), VsftpdServer::kUser, {{"remote_path", "/upload"}});
  // The third entry repeats the first path exactly.
  const auto reply = send(id, {first.string(), second.string(), first.string()});
  ASSERT_TRUE(reply.ok) << reply.value;
  const auto& out = reply.value["outcomes"];
  EXPECT_EQ(out[0]["ok"], true);
  // Refused without sending any bytes, with the clashing name in the error.
  EXPECT_EQ(out[1], (ipc::Json{{"source_path", second.string()},
                               {"bytes", 0},
                               {"ok", false},
                               {"error", "duplicate file name in this send: IMG_0001.JPG"}}));
  EXPECT_EQ(reply.value["status"], "partial");
  // The server holds the first file's bytes.
  EXPECT_EQ(file_bytes(server.upload_dir() / "IMG_0001.JPG"), file_bytes(first));
  // The same file asked for twice is the same photo: the second try is an ordinary STOR
  // (which this anonymous vsftpd refuses, as it refuses any overwrite).
  EXPECT_THAT(out[2]["error"].dump(), Not(HasSubstr("duplicate")));
}

// A resized JPEG keeps its XMP and IPTC tags only when embed_metadata is on. Even then no EXIF
// thumbnail is carried.
TEST_F(SendFixture, MetadataTravelsWithAResizedJpegOnlyWhenAsked) {
  TempDir server_dir;
  VsftpdServer server(server_dir.path(), nullptr);
  const auto photo = write_image(scene(900, 600), temp_ / "tagged.jpg");
  exiftool({"-q", "-overwrite_original", "-XMP-iptcExt:PersonInImage=Ann Lee",
            "-IPTC:Keywords=Final", "-Orientation#=1", photo.string()});
  for (bool embed : {true, false}) {
    SCOPED_TRACE(embed ? "embed" : "strip");
    const std::string folder = embed ? "upload/on" : "upload/off";
    const auto id =
        destination(server.port(), VsftpdServer::kUser,
                    {{"max_long_edge", 300}, {"remote_path", folder}, {"embed_metadata", embed}});
    const auto reply = send(id, {photo.string()});
    ASSERT_EQ(reply.value["status"], "success") << reply.value;
    const fs::path got = server.upload_dir().parent_path() / folder / "tagged.jpg";
    EXPECT_EQ(load(got).width(), 300);
    EXPECT_EQ(reply.value["total_bytes"], fs::file_size(got));
    const std::string tags =
        exiftool({"-S", "-PersonInImage", "-Keywords", "-ThumbnailImage", got.string()});
    // exiv2 is a second, independent reader of the same tags.
    auto r =
        platform::run_process({"exiv2", "-pa", got.string()}, {}, {}, std::chrono::seconds(60));
    if (embed) {
      EXPECT_THAT(tags, HasSubstr("PersonInImage: Ann Lee"));
      EXPECT_THAT(tags, HasSubstr("Keywords: Final"));
      EXPECT_THAT(tags, Not(HasSubstr("ThumbnailImage")));
      EXPECT_THAT(r.out, HasSubstr("Xmp.iptcExt.PersonInImage"));
      EXPECT_THAT(r.out, HasSubstr("Iptc.Application2.Keywords"));
    } else {
      EXPECT_EQ(tags, "");
      EXPECT_THAT(r.out, Not(HasSubstr("PersonInImage")));
      EXPECT_THAT(r.out, Not(HasSubstr("Keywords")));
    }
  }
}

// A failed login fails the whole command. The row is still finished as 'failed', with every file
// counted as a failure.
TEST_F(SendFixture, AWrongPasswordFailsTheSendAndItsRow) {
  ScriptedFtpServer server(scripted(nlohmann::json::object()));
  LogCapture log("tessary_desktop_lib::commands::ftp");
  const auto photo = temp_ / "a.jpg";
  write_file(photo, noise(100, 3));
  const auto id = destination(server.port(), "alice", {}, "not-it");
  // The same photo twice. The login fails before any file is tried.
  const auto reply = send(id, {photo.string(), photo.string()});
  ASSERT_FALSE(reply.ok);
  const std::string text = reply.value.get<std::string>();
  EXPECT_THAT(text, StartsWith("FTP login failed (check user / password)"));
  const auto r = only_row();
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error"], text);
  // failure_count equals file_count, and no outcome is recorded because no file was attempted.
  EXPECT_EQ(r["file_count"], 2);
  EXPECT_EQ(r["failure_count"], 2);
  EXPECT_EQ(r["success_count"], 0);
  EXPECT_EQ(r["outcomes_json"], "[]");
  EXPECT_TRUE(r["finished_at"].is_string());
}

// Refusals before any connection write no send row. An empty file list is checked before the
// destination, and the destination before the password.
TEST_F(SendFixture, ArgumentFailuresWriteNoRow) {
  const auto no_password =
      ok("ftp_destinations_create", {{"input", {{"name", "N"}, {"host", "127.0.0.1"}}}})
          .get<std::int64_t>();
  // The secret store outlives each test's database: forget what an earlier test set.
  ok("ftp_destinations_clear_password", {{"id", no_password}});
  struct Case {
    ipc::Json args;
    std::string want;
  } cases[] = {
      {{{"destinationId", no_password}, {"filePaths", ipc::Json::array()}}, "no files selected"},
      {{{"destinationId", 4242}, {"filePaths", {"/a.jpg"}}}, "destination 4242 not found"},
      {{{"destinationId", no_password}, {"filePaths", {"/a.jpg"}}},
       "password not configured — set it first"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("ftp_send", c.args), c.want) << c.args;
  // No row was written by any refused send.
  EXPECT_EQ(ok("ftp_sends_list"), ipc::Json::array());
}

// Both "" and "/" mean the root folder, reached with a single CWD. Names with line breaks, a
// trailing "..", or no file name at all are refused before any FTP command.
TEST_F(SendFixture, RootFolderTakesOneCwdAndBadNamesNeverReachTheServer) {
  ScriptedFtpServer server(scripted(nlohmann::json::object()));
  const auto good = temp_ / "ok.bin";
  write_file(good, "payload");
  for (const char* remote : {"", "/"}) {
    SCOPED_TRACE(remote);
    const auto id = destination(server.port(), "alice", {{"remote_path", remote}});
    // One good file, one name with CR LF and an FTP command in it, one ending in "..", and "/".
    // Only the first is uploaded.
    const auto reply = send(id, {good.string(), (temp_ / "x\r\nDELE ok.bin").string(),
                                 (temp_ / "sub/..").string(), "/"});
    ASSERT_TRUE(reply.ok) << reply.value;
    const auto& out = reply.value["outcomes"];
    EXPECT_EQ(out[0]["ok"], true);
    EXPECT_EQ(out[1]["error"], "invalid path: " + (temp_ / "x\r\nDELE ok.bin").string());
    EXPECT_EQ(out[2]["error"], "invalid path: " + (temp_ / "sub/..").string());
    EXPECT_EQ(out[3]["error"], "invalid path: /");
  }
  const std::string log = server.command_log();
  // The embedded command never reached the server.
  EXPECT_EQ(log.find("DELE"), std::string::npos) << log;
  size_t cwds = 0;
  // Counts every CWD in the server's command log.
  for (size_t at = log.find("CWD"); at != std::string::npos; at = log.find("CWD", at + 1)) ++cwds;
  // Two sends, so two CWDs, one each.
  EXPECT_EQ(cwds, 2u) << log;
  EXPECT_THAT(log, HasSubstr("CWD /\n"));
  EXPECT_EQ(file_bytes(served() / "ok.bin"), "payload");

  // A line break in the remote folder fails the send at the folder step.
  const auto id = destination(server.port(), "alice", {{"remote_path", "in\r\nDELE ok.bin"}});
  const auto reply = send(id, {good.string()});
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.value.get<std::string>(), StartsWith("cwd in"));
  EXPECT_EQ(server.command_log().find("DELE"), std::string::npos);
}

// Five files, the second one large enough to be cut off in the middle.
struct FiveFiles {
  std::vector<std::string> paths;
  std::vector<std::string> bytes;
  explicit FiveFiles(const fs::path& dir) {
    for (int i = 0; i < 5; ++i) {
      const auto p = dir / fmt::format("f{}.bin", i);
      bytes.push_back(noise(i == 1 ? 2'000'000 : 20'000, 10 + i));
      write_file(p, bytes.back());
      paths.push_back(p.string());
    }
  }
  // Sending must never change the source files.
  void expect_unchanged() const {
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(file_bytes(paths[i]), bytes[i]) << i;
  }
};

// A dropped connection or a refused STOR in the middle of a send still ends with a finished row
// and a per-file outcome, within a minute.
TEST_F(SendFixture, AServerThatDropsOrRefusesMidSendLeavesAFinishedRow) {
  struct Case {
    std::string name;
    nlohmann::json options;
    std::string status;
    std::vector<bool> ok;
    // In the first case the server exits after 100,000 bytes, partway through f1, so f1 to f4 all
    // fail. In the second case only f1 gets the 452 reply, and the files after it go through.
    std::string second_error;  // how the second file's error starts
  } cases[] = {
      {"drops the connection",
       {{"exit_after_bytes", 100'000}},
       "partial",
       {true, false, false, false, false},
       "STOR f1.bin"},
      {"452 to the second file",
       {{"stor_reply", {{"f1.bin", "452 disk full"}}}},
       "partial",
       {true, false, true, true, true},
       "STOR f1.bin: 452 disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src;
    const FiveFiles files(src.path());
    ScriptedFtpServer server(scripted(c.options));
    const auto id = destination(server.port(), "alice");
    const auto started = std::chrono::steady_clock::now();
    const auto reply = send(id, files.paths);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["status"], c.status);
    const auto& out = reply.value["outcomes"];
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(out[i]["ok"], c.ok[i]) << i << " " << out[i];
      if (!c.ok[i]) {
        // Each failed file's error begins with the STOR command for that file.
        EXPECT_THAT(out[i]["error"].get<std::string>(), StartsWith("STOR f")) << i;
      }
    }
    EXPECT_THAT(out[1]["error"].get<std::string>(), StartsWith(c.second_error));
    const auto r = row(reply.value["send_id"].get<std::int64_t>());
    EXPECT_EQ(r["status"], c.status);
    EXPECT_TRUE(r["finished_at"].is_string());
    // The first file arrived whole.
    EXPECT_EQ(file_bytes(served() / "f0.bin"), files.bytes[0]);
    files.expect_unchanged();
    // The served folder is shared by the cases within one test, so it is emptied before the next
    // case.
    fs::remove_all(served());
  }
}

// A listener that greets and then never answers again.
class SilentServer {
 public:
  // Binds to loopback with port 0, so the system picks a free port, which getsockname then reads
  // back.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Accepts one client, sends the greeting, and never reads from or answers that client again.
    thread_ = std::thread([this] {
      client_ = ::accept(fd_, nullptr, nullptr);
      if (client_ >= 0) (void)!::write(client_, "220 hello\r\n", 11);
    });
  }
  // Shutting down the listening socket unblocks an accept that is still waiting, so the join
  // cannot hang when no client connected.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // -1 marks a socket that was never opened or accepted.
  int fd_ = -1, client_ = -1, port_ = 0;
  std::thread thread_;
};

// Every connection and read/write limit set to 1.5 s, so a silent server fails fast.
delivery::ftp::FtpTimeouts short_timeouts() {
  delivery::ftp::FtpTimeouts t;
  t.connect = t.greeting = t.control_read = t.data_connect = std::chrono::milliseconds(1500);
  t.control_write = t.data_write = std::chrono::milliseconds(1500);
  return t;
}

// Runs the send job directly, since the command cannot take custom time-outs.
TEST_F(SendFixture, AServerThatStopsAnsweringTimesOutInsteadOfHanging) {
  TempDir src;
  const FiveFiles files(src.path());
  auto job_for = [&](int port) {
    FtpSendJob job;
    job.host = "127.0.0.1";
    job.port = port;
    job.username = "alice";
    job.password = kPassword;
    job.remote_path = "/";
    job.paths = files.paths;
    job.timeouts = short_timeouts();
    return job;
  };
  {
    SCOPED_TRACE("silent after the greeting");
    SilentServer server;
    const auto started = std::chrono::steady_clock::now();
    try {
      // The greeting arrives but the login gets no answer, so the job must throw a time-out error
      // without the password in it.
      delivery::ftp::run_ftp_send(job_for(server.port()));
      ADD_FAILURE() << "the send went through";
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), Not(HasSubstr(kPassword)));
      EXPECT_THAT(e.full(), HasSubstr("timed out")) << e.full();
    }
    // Bounded well below the default time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  {
    SCOPED_TRACE("silent in the middle of the second file");
    // The server stops answering after 100,000 bytes, partway through f1.
    ScriptedFtpServer server(scripted({{"stall_after_bytes", 100'000}}));
    const auto started = std::chrono::steady_clock::now();
    const FtpSendSummary s = delivery::ftp::run_ftp_send(job_for(server.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // f0 arrived, and f1 to f4 each fail at their own STOR. f1's error carries the time-out.
    EXPECT_EQ(s.status, "partial");
    ASSERT_EQ(s.outcomes.size(), 5u);
    EXPECT_TRUE(s.outcomes[0].ok);
    for (size_t i = 1; i < 5; ++i) {
      EXPECT_FALSE(s.outcomes[i].ok) << i;
      EXPECT_THAT(*s.outcomes[i].error, StartsWith(fmt::format("STOR f{}.bin", i)));
    }
    EXPECT_THAT(*s.outcomes[1].error, HasSubstr("timed out"));
  }
  // The source files are untouched in both cases.
  files.expect_unchanged();
}

}  // namespace
}  // namespace tessary::testing
