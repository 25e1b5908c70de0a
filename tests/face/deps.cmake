target_link_libraries(test_face PRIVATE tessary_test_models)
# The jersey tests' model and photo helpers, and the text-recognition helper they run.
target_sources(test_face PRIVATE ${dir}/jersey_support.cc)
add_dependencies(test_face mvn-vision-ocr)
# The face detector tests' SCRFD heads and recognisers.
target_sources(test_face PRIVATE ${dir}/scrfd_support.cc)
