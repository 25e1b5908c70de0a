# The photo pipeline decodes, resizes and encodes with libvips (C++ API).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
target_link_libraries(tessary_core PUBLIC PkgConfig::VIPS)
