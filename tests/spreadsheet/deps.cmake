# Helpers that make the test workbooks (zip archives, OLE2 files through libgsf), and
# workbooks written with libxlsxwriter.
target_sources(test_${name} PRIVATE ${dir}/fixtures.cc)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(TEST_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
target_link_libraries(test_${name} PRIVATE PkgConfig::TEST_LIBGSF)
target_link_libraries(test_${name} PRIVATE PkgConfig::XLSXWRITER)
target_compile_definitions(test_${name} PRIVATE SPREADSHEET_CORPUS_DIR="${dir}/corpus")
