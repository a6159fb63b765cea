# Fault-injecting socket library: loaded by the OS layer through its
# socket-library setting, never linked into the library or the tests.
file(GLOB ZELVO_FAULTLIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fault_*.cpp)
add_library(zelvofault SHARED ${ZELVO_FAULTLIB_SOURCES})
target_include_directories(zelvofault PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
# No unique symbols, so that closing the library really unloads it.
target_compile_options(zelvofault PRIVATE -fvisibility=hidden
  $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
target_link_libraries(zelvofault PRIVATE zelvopal)

# Every test program may install it: ZELVO_FAULTLIB is its path, and its
# header is on the include path.
foreach(src ${ZELVO_TESTS_SRC} ${ZELVO_ABITESTS_SRC})
  get_filename_component(name ${src} NAME_WE)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE ZELVO_FAULTLIB="$<TARGET_FILE:zelvofault>")
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(${name} zelvofault)
  endif()
endforeach()
