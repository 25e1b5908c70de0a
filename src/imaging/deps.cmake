# The resampler's loops are written for the vectoriser; optimise that file fully in every
# build, as the catalog's triangle filter is.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/lanczos.cc PROPERTIES COMPILE_OPTIONS "-O3")
