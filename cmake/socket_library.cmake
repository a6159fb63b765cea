# Test socket libraries. zelvo_socket_library(<target> SOURCES <pattern>
# DEFINE <macro>) builds the shared library <target> from the files of the
# calling folder that match <pattern>: a socket library the OS layer loads
# through its socket-library setting (or a test opens), never linked into
# the library or the tests. It has no unique symbols, so that closing it
# really unloads it. Every test program may install it: <macro> is its path,
# and the calling folder's headers are on the include path.
function(zelvo_socket_library target)
  cmake_parse_arguments(PARSE_ARGV 1 S "" "SOURCES;DEFINE" "")
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/${S_SOURCES})
  add_library(${target} SHARED ${srcs})
  target_include_directories(${target} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR})
  # Unique symbols are GCC's; clang makes none.
  target_compile_options(${target} PRIVATE -fvisibility=hidden
    $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${target} PRIVATE zelvopal)

  foreach(src ${ZELVO_TESTS_SRC} ${ZELVO_ABITESTS_SRC})
    get_filename_component(name ${src} NAME_WE)
    if(TARGET ${name})
      target_compile_definitions(${name} PRIVATE ${S_DEFINE}="$<TARGET_FILE:${target}>")
      target_include_directories(${name} PRIVATE ${dir})
      add_dependencies(${name} ${target})
    endif()
  endforeach()
endfunction()
