target_link_libraries(test_headshots PRIVATE tessary_test_models)
# The generated face detector, recogniser and jersey models of the face tests.
target_sources(test_headshots PRIVATE ${dir}/../face/scrfd_support.cc
                                      ${dir}/../face/jersey_support.cc)
target_include_directories(test_headshots PRIVATE ${dir}/../face)
