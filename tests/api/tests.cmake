# The exported interface: the symbol set of libzelvo.so, the symbols it
# takes from the platform layer, and the public headers compiled as C.
add_test(NAME api.exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:zelvo>
          -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/exports.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
add_test(NAME api.imported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:zelvo>
          -DPAL_HEADER=${CMAKE_SOURCE_DIR}/include/zelvo_pal.h
          -P ${CMAKE_CURRENT_LIST_DIR}/check_imports.cmake)

add_executable(c_header_check ${CMAKE_CURRENT_LIST_DIR}/c_header_check.c)
set_target_properties(c_header_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(c_header_check PRIVATE -Wall -Wextra -pedantic)
target_link_libraries(c_header_check PRIVATE zelvo)
add_test(NAME api.c_header_check COMMAND c_header_check)
