# Confirm and reassign rewrite the photo's metadata with ExifTool, found as binaries/exiftool
# beside the running program: give the test binary the link the build puts beside the app.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/binaries)
file(CREATE_LINK ${TESSARY_EXIFTOOL_PROGRAM} ${CMAKE_CURRENT_BINARY_DIR}/binaries/exiftool SYMBOLIC)
