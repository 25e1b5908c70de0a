# Roster export writes XLSX workbooks with libxlsxwriter.
pkg_check_modules(ROSTER_XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
target_link_libraries(tessary_core PUBLIC PkgConfig::ROSTER_XLSXWRITER)
