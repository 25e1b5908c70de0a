# Helpers that make the test workbooks (zip archives, OLE2 files through libgsf), and
# workbooks written with libxlsxwriter.
target_sources(test_${name} PRIVATE ${dir}/fixtures.cc)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
target_include_directories(test_${name} PRIVATE ${LIBGSF_INCLUDE_DIRS})
target_link_libraries(test_${name} PRIVATE PkgConfig::XLSXWRITER)
target_compile_definitions(test_${name} PRIVATE SPREADSHEET_CORPUS_DIR="${dir}/corpus")
