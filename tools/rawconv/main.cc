// tessary-rawconv --max <long edge> --out <jpeg path> -- <photo>
//
// Decodes a camera RAW file with LibRaw (half size, camera white balance, turned upright)
// and writes it as a JPEG whose long edge is at most <long edge>. A file LibRaw does not
// know is decoded as an ordinary image instead, upright by its EXIF orientation. Exit
// status 0 on success; otherwise 1 with the reason on standard error. The output is
// written under a temporary name and renamed, so it exists only when complete.
#include <libraw/libraw.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr uint64_t kMaxPixels = 500'000'000;
constexpr int kQuality = 92;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string vips_reason() {
  char* text = vips_error_buffer_copy();
  std::string out = text != nullptr ? text : "image library error";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void check_size(uint64_t width, uint64_t height) {
  if (width * height > kMaxPixels) {
    throw Failure("image is " + std::to_string(width) + "x" + std::to_string(height) +
                  " pixels, more than allowed");
  }
}

// nullopt-like empty image when LibRaw does not recognise the file.
bool decode_raw(const std::string& path, vips::VImage& out) {
  auto raw = std::make_unique<LibRaw>();
  int rc = raw->open_file(path.c_str());
  if (rc == LIBRAW_FILE_UNSUPPORTED) return false;
  if (rc != LIBRAW_SUCCESS) throw Failure(std::string("raw decoder: ") + libraw_strerror(rc));
  check_size(raw->imgdata.sizes.width, raw->imgdata.sizes.height);
  raw->imgdata.params.half_size = 1;
  raw->imgdata.params.use_camera_wb = 1;
  raw->imgdata.params.output_bps = 8;
  if ((rc = raw->unpack()) != LIBRAW_SUCCESS || (rc = raw->dcraw_process()) != LIBRAW_SUCCESS) {
    throw Failure(std::string("raw decoder: ") + libraw_strerror(rc));
  }
  libraw_processed_image_t* image = raw->dcraw_make_mem_image(&rc);
  if (image == nullptr) throw Failure(std::string("raw decoder: ") + libraw_strerror(rc));
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> owned(
      image, LibRaw::dcraw_clear_mem);
  if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 ||
      (image->colors != 3 && image->colors != 1)) {
    throw Failure("raw decoder: unexpected output format");
  }
  // A copy of LibRaw's buffer: the image outlives `owned`.
  VipsImage* copied = vips_image_new_from_memory_copy(image->data, image->data_size,
                                                      image->width, image->height, image->colors,
                                                      VIPS_FORMAT_UCHAR);
  if (copied == nullptr) throw vips::VError();
  out = vips::VImage(copied);
  if (image->colors == 1) out = out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  return true;
}

vips::VImage decode_plain(const std::string& path) {
  vips::VImage image = vips::VImage::new_from_file(
      path.c_str(), vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  check_size(image.width(), image.height());
  return image.autorot();
}

void write_jpeg(vips::VImage image, int max_edge, const std::string& out_path) {
  const int long_edge = std::max(image.width(), image.height());
  if (long_edge > max_edge) {
    image = image.resize(static_cast<double>(max_edge) / long_edge,
                         vips::VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
  }
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  // Encoded in memory first: a decoding error surfaces before any file exists.
  void* buf = nullptr;
  size_t len = 0;
  image.write_to_buffer(".jpg", &buf, &len,
                        vips::VImage::option()->set("Q", kQuality)->set("strip", true));
  std::unique_ptr<void, void (*)(void*)> owned(buf, g_free);
  const std::string tmp = out_path + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wbx");
  if (f == nullptr) throw Failure("write " + out_path + ": " + std::strerror(errno));
  bool ok = std::fwrite(buf, 1, len, f) == len;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    throw Failure("write " + out_path + ": " + std::strerror(err));
  }
}

int usage() {
  std::fputs("usage: tessary-rawconv --max <long edge> --out <jpeg path> -- <photo>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int max_edge = 0;
  std::string out_path, photo;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--max" && i + 1 < argc) {
      max_edge = std::atoi(argv[++i]);
    } else if (a == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (a == "--" && i + 2 == argc) {
      photo = argv[++i];
    } else {
      return usage();
    }
  }
  if (max_edge <= 0 || out_path.empty() || photo.empty()) return usage();
  if (VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "image library failed to start\n");
    return 1;
  }
  vips_cache_set_max(0);
  vips_block_untrusted_set(TRUE);
  try {
    vips::VImage image;
    if (!decode_raw(photo, image)) image = decode_plain(photo);
    write_jpeg(image, max_edge, out_path);
  } catch (const vips::VError&) {
    std::fprintf(stderr, "%s\n", vips_reason().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
