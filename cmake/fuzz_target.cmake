# Fuzz targets. zelvo_fuzz_target(<name> ENTRY <file> REPLAY <file>
# [INCLUDES <dir>...] [SEEDS <dir>] [REPLAY_ARGS <arg>...] [NETNS]) makes two
# things of a fuzz entry point (one LLVMFuzzerTestOneInput):
# - <name>_replay, the entry linked with the internal archive and a replay
#   driver, run as the test <folder>.<name>_replay over generated inputs
#   (its arguments: REPLAY_ARGS, default 20000, then the SEEDS directory);
# - when clang with libFuzzer is at hand, the fuzzer <name>, the entry
#   linked with the library's own sources and the stand-in platform layer's,
#   compiled once more by clang with the address and undefined-behaviour
#   sanitizers (the build's own sanitizer runtime would clash), run as the test
#   <folder>.<name> for ZELVO_FUZZ_TIME seconds. It writes nothing into the
#   source tree: new inputs go to <name>_corpus, crash files to <name>_* in
#   the build directory. The SEEDS directory, when given, is read as a
#   second corpus and never written.
# <folder> is the name of the test folder that calls it. Both tests carry
# the label fuzz. NETNS: the target enters a private network namespace
# itself and exits 120 when that is not permitted; the tests are then
# skipped.
set(ZELVO_FUZZ_TIME 20 CACHE STRING "Seconds each fuzzer runs as a test")

# ZELVO_FUZZERS=OFF leaves the fuzzers out (the replay tests stay): the CI
# builds them in its sanitizer leg only.
find_program(ZELVO_CLANGXX NAMES clang++)
set(ZELVO_FUZZ_OK FALSE)
if(ZELVO_FUZZERS AND ZELVO_CLANGXX)
  set(probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe}
    "#include <cstddef>\n#include <cstdint>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${ZELVO_CLANGXX} -std=c++20 -fsanitize=fuzzer,address,undefined ${probe}
            -o ${CMAKE_BINARY_DIR}/fuzz_probe
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(ZELVO_FUZZ_OK TRUE)
  endif()
endif()
if(NOT ZELVO_FUZZERS)
  message(STATUS "ZELVO_FUZZERS is OFF: the fuzzers are not built")
elseif(NOT ZELVO_FUZZ_OK)
  message(STATUS "clang with libFuzzer not found: the fuzzers are not built")
endif()

set(ZELVO_FUZZ_FLAGS -std=c++20 -g -O1 -fno-sanitize-recover=undefined -Wall -Wextra)
if(ZELVO_WERROR)
  list(APPEND ZELVO_FUZZ_FLAGS -Werror)
endif()
set(ZELVO_FUZZ_INCLUDES -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/generic
  -I${CMAKE_SOURCE_DIR})
set(ZELVO_FUZZ_OBJDIR ${CMAKE_BINARY_DIR}/fuzz_objects)

# The library's objects for the fuzzers: every source of the library and of
# the stand-in platform layer, with their own compile options, instrumented
# for coverage. Made once and shared by all fuzzers.
function(zelvo_fuzz_library_objects out)
  get_property(done GLOBAL PROPERTY ZELVO_FUZZ_LIBOBJS SET)
  if(NOT done)
    set(objs)
    foreach(target zelvo_obj zelvopal)
      get_target_property(srcs ${target} SOURCES)
      get_target_property(opts ${target} COMPILE_OPTIONS)
      foreach(src ${srcs})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        set(obj ${ZELVO_FUZZ_OBJDIR}/${rel}.o)
        get_filename_component(dir ${obj} DIRECTORY)
        file(MAKE_DIRECTORY ${dir})
        add_custom_command(OUTPUT ${obj}
          COMMAND ${ZELVO_CLANGXX} ${ZELVO_FUZZ_FLAGS} ${opts}
                  -fPIC -fsanitize=fuzzer-no-link,address,undefined ${ZELVO_FUZZ_INCLUDES}
                  -MD -MF ${obj}.d -c ${src} -o ${obj}
          DEPENDS ${src}
          DEPFILE ${obj}.d
          COMMENT "Compiling ${rel} for the fuzzers"
          VERBATIM)
        list(APPEND objs ${obj})
      endforeach()
    endforeach()
    add_custom_target(zelvo_fuzz_objects DEPENDS ${objs})
    set_property(GLOBAL PROPERTY ZELVO_FUZZ_LIBOBJS ${objs})
  endif()
  get_property(objs GLOBAL PROPERTY ZELVO_FUZZ_LIBOBJS)
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

function(zelvo_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 F "NETNS" "ENTRY;REPLAY;SEEDS" "INCLUDES;REPLAY_ARGS")
  get_filename_component(folder ${CMAKE_CURRENT_LIST_DIR} NAME)
  if(NOT F_REPLAY_ARGS)
    set(F_REPLAY_ARGS 20000)
  endif()
  set(props TIMEOUT 300 LABELS fuzz)
  if(F_NETNS)
    list(APPEND props SKIP_RETURN_CODE 120)
  endif()

  add_executable(${name}_replay ${F_ENTRY} ${F_REPLAY})
  target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
  target_link_libraries(${name}_replay PRIVATE zelvo_internal)
  add_test(NAME ${folder}.${name}_replay COMMAND ${name}_replay ${F_REPLAY_ARGS} ${F_SEEDS})
  set_tests_properties(${folder}.${name}_replay PROPERTIES ${props})

  if(NOT ZELVO_FUZZ_OK)
    return()
  endif()
  zelvo_fuzz_library_objects(libobjs)
  set(incs ${ZELVO_FUZZ_INCLUDES})
  foreach(d ${F_INCLUDES})
    list(APPEND incs -I${d})
  endforeach()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${ZELVO_CLANGXX} ${ZELVO_FUZZ_FLAGS} -fsanitize=fuzzer,address,undefined ${incs}
            -MD -MF ${bin}.d ${F_ENTRY} ${libobjs} -ldl -o ${bin}
    DEPENDS ${F_ENTRY} ${libobjs}
    DEPFILE ${bin}.d
    COMMENT "Building the fuzzer ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  # The objects are made by their own target, before any fuzzer links.
  add_dependencies(${name} zelvo_fuzz_objects)

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${folder}.${name}
    COMMAND ${bin} -max_total_time=${ZELVO_FUZZ_TIME} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}_ ${corpus}
            ${F_SEEDS})
  set_tests_properties(${folder}.${name} PROPERTIES ${props})
endfunction()
