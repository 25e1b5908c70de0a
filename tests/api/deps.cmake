# Loopback HTTP and HTTPS servers for the API client's tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${name} PRIVATE PkgConfig::HTTPLIB)
