// The capture time: Exiv2 reads the EXIF data of JPEG, TIFF-structured, PNG and WebP
// files. HEIF goes through libheif, which finds the primary image's Exif item; Exiv2
// 0.27 misses that item in some valid HEIF files (grid images), so it only decodes the
// TIFF block libheif hands over.
#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include "catalog/photo_kind.h"
#include "core/utf8.h"

namespace tessary::catalog {
namespace {

void init_exiv2_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XMP parsing is not thread-safe until initialised; warnings go nowhere.
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

bool is_exif_container(int type) {
  switch (type) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::rw2:
    case Exiv2::ImageType::png:
    case Exiv2::ImageType::webp:
      return true;
    default:
      return false;
  }
}

std::optional<int64_t> from_exif(const Exiv2::ExifData& exif) {
  auto it = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
  if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) {
    return std::nullopt;
  }
  std::string text = it->value().toString();
  text.resize(std::min(text.size(), text.find('\0')));  // the first string only
  return parse_exif_datetime(utf8::lossy(text));
}

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

std::optional<int64_t> from_heif(const std::filesystem::path& file) {
  std::unique_ptr<heif_context, HeifContextFree> ctx(heif_context_alloc());
  if (!ctx) return std::nullopt;
  if (heif_context_read_from_file(ctx.get(), file.c_str(), nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image_handle, HeifHandleRelease> handle(raw_handle);
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> block(heif_image_handle_get_metadata_size(handle.get(), id));
  if (block.size() < 4 ||
      heif_image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok) {
    return std::nullopt;
  }
  // The item starts with the big-endian offset of the TIFF header after these 4 bytes.
  size_t offset =
      (size_t{block[0]} << 24 | size_t{block[1]} << 16 | size_t{block[2]} << 8 | size_t{block[3]}) +
      4;
  if (offset >= block.size()) return std::nullopt;
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, block.data() + offset,
                            static_cast<uint32_t>(block.size() - offset));
  return from_exif(exif);
}

// Whether the file is an ISO base media file (a 'ftyp' box first); none when it is no
// regular file (a FIFO or a device would block the reader) or cannot be read.
std::optional<bool> is_iso_media(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::array<char, 8> head{};
  ssize_t got = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (got < 0) return std::nullopt;
  return got == 8 && std::string_view(head.data() + 4, 4) == "ftyp";
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::optional<int64_t> parse_exif_datetime(std::string_view s) {
  static constexpr std::string_view kShape = "dddd:dd:dd dd:dd:dd";
  if (s.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> read_capture_time(const std::filesystem::path& file) {
  auto iso_media = is_iso_media(file);
  if (!iso_media) return std::nullopt;
  try {
    if (*iso_media) return from_heif(file);
    init_exiv2_once();
    auto image = Exiv2::ImageFactory::open(file.string(), /*useCurl=*/false);
    if (image.get() == nullptr || !is_exif_container(image->imageType())) return std::nullopt;
    image->readMetadata();
    return from_exif(image->exifData());
  } catch (const std::exception&) {
    return std::nullopt;  // damaged or unreadable: no capture time
  }
}

}  // namespace tessary::catalog
