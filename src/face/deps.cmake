# The colour picker converts doubles to pixel bounds; with sanitizers on, also trap
# out-of-range float-to-integer conversions there (not part of -fsanitize=undefined).
if(TESSARY_SANITIZE)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/color_choice.cc APPEND PROPERTY COMPILE_OPTIONS
    -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
endif()
