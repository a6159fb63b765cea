# RDS stand-in socket library: loaded by the OS layer through its
# socket-library setting, or opened by tests, never linked into the library.
file(GLOB ZELVO_RDSLIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/rds_*.cpp)
add_library(zelvords SHARED ${ZELVO_RDSLIB_SOURCES})
target_include_directories(zelvords PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
# No unique symbols, so that closing the library really unloads it.
target_compile_options(zelvords PRIVATE -fvisibility=hidden
  $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
target_link_libraries(zelvords PRIVATE zelvopal)

# Every test program may install it: ZELVO_RDSLIB is its path, and its
# header is on the include path.
foreach(src ${ZELVO_TESTS_SRC} ${ZELVO_ABITESTS_SRC})
  get_filename_component(name ${src} NAME_WE)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE ZELVO_RDSLIB="$<TARGET_FILE:zelvords>")
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(${name} zelvords)
  endif()
endforeach()
