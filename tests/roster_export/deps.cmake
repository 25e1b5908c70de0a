# The fetch tests answer from loopback HTTP(S) servers of their own.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${name} PRIVATE PkgConfig::HTTPLIB)
target_include_directories(test_${name} PRIVATE ${dir}/../api)
