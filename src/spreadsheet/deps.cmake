# The workbook reader: zip packages (XLSX, XLSB, ODS) with libzip and their XML with pugixml.
# XLS compound files are read by our own code.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(tessary_core PUBLIC PkgConfig::LIBZIP PkgConfig::PUGIXML)
