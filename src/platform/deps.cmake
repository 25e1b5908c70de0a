# The Secret Service client behind the key store.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tessary_core PUBLIC PkgConfig::LIBSECRET)
