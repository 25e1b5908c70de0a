# The photo pipeline decodes, resizes and encodes with libvips (C++ API).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# Capture times: Exiv2 for EXIF, libheif to find the Exif item of HEIF files.
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
# JPEG photos are decoded row by row with libjpeg(-turbo) for the derivatives.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(tessary_core PUBLIC PkgConfig::VIPS PkgConfig::EXIV2 PkgConfig::LIBHEIF
                                          PkgConfig::LIBJPEG)
# The resampler's loops are written for the vectoriser, which -O2 leaves mostly idle
# (four times slower); optimise that file fully in every build.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/triangle_resample.cc
                            PROPERTIES COMPILE_OPTIONS "-O3")
