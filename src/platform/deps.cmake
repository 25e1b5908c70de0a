# The Secret Service client behind the key store.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tessary_core PUBLIC PkgConfig::LIBSECRET)
# Revealing files in the file manager (the FileManager1 D-Bus interface) and the Trash,
# both through GIO.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tessary_core PUBLIC PkgConfig::GIO)
