# The workbook reader: zip packages (XLSX, XLSB, ODS) with libzip, their XML with pugixml,
# and the OLE2 compound files of XLS workbooks with libgsf. Only the reader's own files see
# libgsf's include folders, so the rest of the core keeps its compile commands.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBGSF REQUIRED libgsf-1)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/xls.cc APPEND PROPERTY
             INCLUDE_DIRECTORIES ${LIBGSF_INCLUDE_DIRS})
target_link_libraries(tessary_core PUBLIC ${LIBZIP_LINK_LIBRARIES} ${PUGIXML_LINK_LIBRARIES}
                                          ${LIBGSF_LINK_LIBRARIES})
