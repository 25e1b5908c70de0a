# The photo pipeline decodes, resizes and encodes with libvips (C++ API).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# Capture times: Exiv2 for EXIF, libheif to find the Exif item of HEIF files.
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(tessary_core PUBLIC PkgConfig::VIPS PkgConfig::EXIV2 PkgConfig::LIBHEIF)
