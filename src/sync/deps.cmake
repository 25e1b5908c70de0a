# QR codes of the pairing payload (the SVG is written by our own code).
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
target_link_libraries(tessary_core PUBLIC PkgConfig::QRCODEGEN)
