# Workbooks for the import tests come from the spreadsheet tests' fixture builders:
# libxlsxwriter and LibreOffice conversions.
target_sources(test_${name} PRIVATE ${dir}/../spreadsheet/fixtures.cc)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(TEST_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
target_link_libraries(test_${name} PRIVATE PkgConfig::TEST_LIBGSF PkgConfig::XLSXWRITER)
