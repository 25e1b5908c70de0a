# The colour picker, the face and jersey readers convert floats from images and models to pixel
# bounds, and the text-recognition fallback narrows the helper's numbers to floats; with
# sanitizers on, also trap out-of-range float conversions there (not part of
# -fsanitize=undefined).
if(TESSARY_SANITIZE)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/color_choice.cc
                      ${CMAKE_CURRENT_LIST_DIR}/local/jersey.cc
                      ${CMAKE_CURRENT_LIST_DIR}/local/detector.cc
                      ${CMAKE_CURRENT_LIST_DIR}/local/pipeline.cc
                      ${CMAKE_CURRENT_LIST_DIR}/local/vision_fallback.cc
    APPEND PROPERTY COMPILE_OPTIONS
    -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
endif()

# ONNX Runtime, as scripts/bootstrap keeps it in third_party/onnxruntime: the headers for
# the build, the library for run time only (the engine dlopens it from its models folder).
# The build links the library into the models folder of its resource folder (the folder
# that holds the programs), so a fresh build has the runtime and no models.
set(TESSARY_ONNXRUNTIME_DIR ${PROJECT_SOURCE_DIR}/third_party/onnxruntime)
set(TESSARY_ONNXRUNTIME_LIBRARY ${TESSARY_ONNXRUNTIME_DIR}/lib/libonnxruntime.so)
if(NOT EXISTS ${TESSARY_ONNXRUNTIME_DIR}/include/onnxruntime/onnxruntime_cxx_api.h
   OR NOT EXISTS ${TESSARY_ONNXRUNTIME_LIBRARY})
  message(FATAL_ERROR "ONNX Runtime is missing from ${TESSARY_ONNXRUNTIME_DIR}: run scripts/bootstrap")
endif()
target_include_directories(tessary_core SYSTEM PRIVATE ${TESSARY_ONNXRUNTIME_DIR}/include/onnxruntime)
target_link_libraries(tessary_core PUBLIC ${CMAKE_DL_LIBS})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/models)
file(CREATE_LINK ${TESSARY_ONNXRUNTIME_LIBRARY} ${CMAKE_BINARY_DIR}/models/libonnxruntime.so SYMBOLIC)
