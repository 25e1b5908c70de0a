# The tests run the real choicebench binary and write their image fixtures with libvips.
if(NOT TARGET PkgConfig::CHOICEBENCH_TEST_VIPS)
  pkg_check_modules(CHOICEBENCH_TEST_VIPS REQUIRED IMPORTED_TARGET vips-cpp)
endif()
target_link_libraries(test_${name} PRIVATE PkgConfig::CHOICEBENCH_TEST_VIPS)
target_compile_definitions(test_${name} PRIVATE CHOICEBENCH_PATH="$<TARGET_FILE:choicebench>")
add_dependencies(test_${name} choicebench)
