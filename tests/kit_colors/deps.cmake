# The colour-region tests write small ONNX models.
target_link_libraries(test_kit_colors PRIVATE tessary_test_models)
