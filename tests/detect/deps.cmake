# The detection run's tests write their detector and recogniser models.
target_link_libraries(test_detect PRIVATE tessary_test_models)
target_sources(test_detect PRIVATE ${dir}/../face/scrfd_support.cc)
target_include_directories(test_detect PRIVATE ${dir}/../face)
