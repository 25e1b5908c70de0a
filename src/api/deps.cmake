# HTTP client of the maker's API server.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tessary_core PUBLIC PkgConfig::LIBCURL)
