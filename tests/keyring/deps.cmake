# The probe that runs inside a private D-Bus session with a real gnome-keyring-daemon.
add_executable(keyring_probe ${CMAKE_CURRENT_LIST_DIR}/keyring_probe.cc)
target_link_libraries(keyring_probe PRIVATE tessary_core)
tessary_warnings(keyring_probe)
add_dependencies(test_${name} keyring_probe)
target_compile_definitions(test_${name} PRIVATE KEYRING_PROBE_PATH="$<TARGET_FILE:keyring_probe>")
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${name} PRIVATE PkgConfig::HTTPLIB)
