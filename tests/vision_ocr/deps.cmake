# The helper's tests run the real program; they include its box conversion and draw a
# figure for its people detector with OpenCV.
add_dependencies(test_${name} mvn-vision-ocr)
target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/vision-ocr)
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
target_link_libraries(test_${name} PRIVATE opencv_core opencv_imgproc)
