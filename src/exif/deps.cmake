# ExifTool is Debian's (libimage-exiftool-perl); the app finds it as binaries/exiftool in
# its resource folder, which for a build tree is the folder that holds the programs.
find_program(TESSARY_EXIFTOOL_PROGRAM exiftool REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/binaries)
file(CREATE_LINK ${TESSARY_EXIFTOOL_PROGRAM} ${CMAKE_BINARY_DIR}/binaries/exiftool SYMBOLIC)
