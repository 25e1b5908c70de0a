# The commands and the catalog ingest find ExifTool in the resource folder of the running
# program, which for the test programs is this folder.
add_dependencies(test_${name} tessary-rawconv)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/binaries)
file(CREATE_LINK ${TESSARY_EXIFTOOL_PROGRAM} ${CMAKE_CURRENT_BINARY_DIR}/binaries/exiftool SYMBOLIC)
