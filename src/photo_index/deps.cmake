# Full Unicode lower-casing of indexed metadata and of search texts (GLib).
pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(tessary_core PUBLIC PkgConfig::GLIB2)
