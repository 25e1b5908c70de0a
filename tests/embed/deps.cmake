# The embed commands and embed_on_confirm locate ExifTool as binaries/exiftool beside the
# running program: give the test binary the same link the build puts beside the application.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/binaries)
file(CREATE_LINK ${TESSARY_EXIFTOOL_PROGRAM} ${CMAKE_CURRENT_BINARY_DIR}/binaries/exiftool SYMBOLIC)
