# The IPTC person ingest finds ExifTool in the resource folder of the running program,
# which for the test programs is this folder.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/binaries)
file(CREATE_LINK ${TESSARY_EXIFTOOL_PROGRAM} ${CMAKE_CURRENT_BINARY_DIR}/binaries/exiftool SYMBOLIC)
