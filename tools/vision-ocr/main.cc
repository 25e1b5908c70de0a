// mvn-vision-ocr <image>
//
// Reads the words and finds the people in one image and prints one JSON document:
//
//   {"observations":[{"text":"23","confidence":0.91,"x":…,"y":…,"width":…,"height":…}],
//    "persons":[{"x":…,"y":…,"width":…,"height":…}]}
//
// Boxes are fractions of the upright image with the origin at its bottom-left corner (y is
// the box's bottom edge). Words come from Tesseract (sparse text, word level, its 0–100
// confidence divided by 100), people from OpenCV's HOG people detector.
//
// Exit status 0 with the document on standard output; 2 with a usage line when the
// argument count is wrong; 1 with one line on standard error and nothing on standard
// output on any failure. Several of these run at once during a detection run, so
// everything inside runs on one thread, big images are read at a bounded size, and the
// program gives up after a fixed amount of processor time (work that runs away) or of
// waiting (a file that never delivers) instead of hanging.
#include <fcntl.h>
#include <sys/resource.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <vips/vips8>

#include "box_fraction.h"
#include "catalog/image_pipeline.h"

namespace {

using tessary::vision_ocr::FractionBox;
using tessary::vision_ocr::PixelBox;
using tessary::vision_ocr::to_bottom_left_fractions;

// Text is read on a copy whose long edge is at most this (numbers on shirts stay tens of
// pixels tall), people are looked for on a smaller one (the detector's window is 64 × 128).
constexpr int kTextEdge = 2560;
constexpr int kPeopleEdge = 1280;
// The run gives up after this much processor time: a photo-sized picture takes a few
// seconds. Processor time, not waiting time, so that a busy machine running several
// helpers at once does not make them fail; the app stops waiting after 30 seconds anyway.
constexpr unsigned kCpuLimitSeconds = 20;
// And after this much waiting, for a file that never delivers its bytes.
constexpr unsigned kWaitLimitSeconds = 60;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Standard error as it was at start; the libraries' own chatter goes to /dev/null so the
// caller sees at most the one line this program writes.
int g_error_fd = STDERR_FILENO;

void write_error_line(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  ssize_t ignored = ::write(g_error_fd, line.data(), line.size());
  (void)ignored;
}

// Written by the signal handler, so made before the limits are set.
char g_cpu_limit_message[96];
char g_wait_limit_message[96];

void on_time_limit(int signal) {
  const char* message = signal == SIGXCPU ? g_cpu_limit_message : g_wait_limit_message;
  ssize_t ignored = ::write(g_error_fd, message, std::strlen(message));
  (void)ignored;
  _exit(1);
}

void set_time_limits() {
  std::snprintf(g_cpu_limit_message, sizeof g_cpu_limit_message,
                "gave up: reading the image took more than %u seconds of processor time\n",
                kCpuLimitSeconds);
  std::snprintf(g_wait_limit_message, sizeof g_wait_limit_message,
                "gave up: the image was not read within %u seconds\n", kWaitLimitSeconds);
  std::signal(SIGXCPU, on_time_limit);
  std::signal(SIGALRM, on_time_limit);
  rlimit cpu{};
  if (::getrlimit(RLIMIT_CPU, &cpu) == 0) {
    // The hard limit ends the process outright a few seconds later, should the handler
    // not run.
    const rlim_t hard = kCpuLimitSeconds + 5;
    if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > hard) cpu.rlim_max = hard;
    cpu.rlim_cur = std::min<rlim_t>(kCpuLimitSeconds, cpu.rlim_max);
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
  ::alarm(kWaitLimitSeconds);
}

void silence_library_output() {
  g_error_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_error_fd < 0) {
    g_error_fd = STDERR_FILENO;
    return;
  }
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
}

void restore_error_output() {
  if (g_error_fd == STDERR_FILENO) return;
  ::dup2(g_error_fd, STDERR_FILENO);
  ::close(g_error_fd);
  g_error_fd = STDERR_FILENO;
}

// Tesseract's OpenMP runtime reads its thread limit from the environment when the library
// is loaded, before main runs; without it each recognition step starts several threads. So
// the program starts itself again with the limit set, once.
void limit_openmp_threads(char** argv) {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit != nullptr && std::string_view(limit) == "1") return;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || ::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
  self[n] = '\0';
  ::execv(self, argv);
  // Not started again: go on with the library's own thread count.
}

std::string vips_reason() {
  char* text = vips_error_buffer_copy();
  std::string out = text != nullptr ? text : "image library error";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The image upright (EXIF orientation applied, so text reads the right way up), 8-bit sRGB
// without alpha, its long edge at most kTextEdge; `orientation` gets the file's EXIF
// orientation (1 when it has none), so boxes can be carried back to the stored pixel grid.
// Files whose full size passes the app's decode limit are refused before their pixels are
// read.
vips::VImage load_upright(const std::string& path, int& orientation) {
  // A pipe or a device could keep the decoder waiting for bytes; a missing file is left to
  // the decoder's own message.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && !std::filesystem::is_regular_file(status)) throw Failure("not a regular file");
  vips::VImage header = vips::VImage::new_from_file(path.c_str());
  orientation =
      header.get_typeof(VIPS_META_ORIENTATION) != 0 ? header.get_int(VIPS_META_ORIENTATION) : 1;
  const uint64_t pixels = static_cast<uint64_t>(header.width()) * header.height();
  if (pixels > tessary::catalog::kMaxDecodePixels) {
    throw Failure("image is " + std::to_string(header.width()) + "x" +
                  std::to_string(header.height()) + " pixels, more than the " +
                  std::to_string(tessary::catalog::kMaxDecodePixels / 1'000'000) +
                  " megapixels allowed");
  }
  vips::VImage image = vips::VImage::thumbnail(path.c_str(), kTextEdge,
                                               vips::VImage::option()
                                                   ->set("height", kTextEdge)
                                                   ->set("size", VIPS_SIZE_DOWN)
                                                   ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.has_alpha()) {
    image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255}));
  }
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  // Decoded now, so that damaged files fail here rather than half-way through the work.
  return image.copy_memory();
}

// Pixels of a one- or three-band 8-bit image, packed row after row.
std::vector<uint8_t> packed_pixels(const vips::VImage& image) {
  size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::unique_ptr<void, void (*)(void*)> owned(data, g_free);
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

std::string trimmed(const char* text) {
  std::string_view s = text != nullptr ? text : "";
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

nlohmann::ordered_json box_fields(nlohmann::ordered_json record, const FractionBox& box) {
  record["x"] = box.x;
  record["y"] = box.y;
  record["width"] = box.width;
  record["height"] = box.height;
  return record;
}

nlohmann::ordered_json read_words(const vips::VImage& image, int orientation) {
  const vips::VImage grey = image.colourspace(VIPS_INTERPRETATION_B_W).cast(VIPS_FORMAT_UCHAR);
  const std::vector<uint8_t> pixels = packed_pixels(grey);
  const int width = grey.width();
  const int height = grey.height();

  tesseract::TessBaseAPI api;
  // The language data where Debian installs it (the library's built-in folder).
  if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    throw Failure("text recognition could not load its English language data");
  }
  api.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
  api.SetImage(pixels.data(), width, height, 1, width);
  if (api.Recognize(nullptr) != 0) throw Failure("text recognition failed");

  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it == nullptr) return words;
  do {
    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
    std::string text = trimmed(raw.get());
    PixelBox box;
    if (text.empty() ||
        !it->BoundingBox(tesseract::RIL_WORD, &box.left, &box.top, &box.right, &box.bottom)) {
      continue;
    }
    const double confidence = std::clamp(it->Confidence(tesseract::RIL_WORD) / 100.0, 0.0, 1.0);
    nlohmann::ordered_json word;
    word["text"] = std::move(text);
    word["confidence"] = confidence;
    words.push_back(
        box_fields(std::move(word),
                   to_stored_grid(to_bottom_left_fractions(box, width, height), orientation)));
  } while (it->Next(tesseract::RIL_WORD));
  api.End();
  return words;
}

nlohmann::ordered_json find_people(const vips::VImage& image, int orientation) {
  vips::VImage small = image;
  const int long_edge = std::max(image.width(), image.height());
  if (long_edge > kPeopleEdge) {
    small = image.resize(static_cast<double>(kPeopleEdge) / long_edge,
                         vips::VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
  }
  nlohmann::ordered_json people = nlohmann::ordered_json::array();
  cv::HOGDescriptor hog;
  if (small.width() < hog.winSize.width || small.height() < hog.winSize.height) return people;
  std::vector<uint8_t> pixels = packed_pixels(small);
  const int width = small.width();
  const int height = small.height();
  cv::Mat mat(height, width, CV_8UC3, pixels.data());

  hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
  std::vector<cv::Rect> found;
  hog.detectMultiScale(mat, found);
  for (const cv::Rect& r : found) {
    const PixelBox box{r.x, r.y, r.x + r.width, r.y + r.height};
    const FractionBox fractions =
        to_stored_grid(to_bottom_left_fractions(box, width, height), orientation);
    if (fractions.width <= 0 || fractions.height <= 0) continue;
    people.push_back(box_fields(nlohmann::ordered_json::object(), fractions));
  }
  return people;
}

int usage() {
  std::fputs("usage: mvn-vision-ocr <image>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  limit_openmp_threads(argv);
  silence_library_output();
  set_time_limits();

  if (VIPS_INIT(argv[0]) != 0) {
    write_error_line("image library failed to start");
    restore_error_output();
    return 1;
  }
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  vips_block_untrusted_set(TRUE);
  cv::setNumThreads(1);

  const std::string path = argv[1];
  std::string document;
  try {
    int orientation = 1;
    const vips::VImage image = load_upright(path, orientation);
    nlohmann::ordered_json result;
    result["observations"] = read_words(image, orientation);
    result["persons"] = find_people(image, orientation);
    document = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const vips::VError&) {
    write_error_line(path + ": " + vips_reason());
  } catch (const std::exception& e) {
    write_error_line(path + ": " + e.what());
  }
  ::alarm(0);
  restore_error_output();
  if (document.empty()) return 1;
  document += '\n';
  if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "writing the result failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
