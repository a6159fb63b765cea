# Conversion and path-check fuzzing. Each fuzz target is replayed over
# generated inputs as an ordinary test; when clang with libFuzzer is
# available it is also built as a fuzzer, with the address and
# undefined-behaviour sanitizers, and run for a bounded time. The fuzzer
# builds compile the code under test alone with clang, with stand-ins for
# the few services it calls.
set(ZELVO_CONN_TESTDIR ${CMAKE_CURRENT_LIST_DIR})
set(ZELVO_FUZZ_TIME 20 CACHE STRING "Seconds the conversion fuzzer runs as a test")

add_executable(transform_fuzz_replay ${ZELVO_CONN_TESTDIR}/fuzz/transform_fuzz.cpp
  ${ZELVO_CONN_TESTDIR}/fuzz/fuzz_replay.cpp)
target_include_directories(transform_fuzz_replay PRIVATE ${ZELVO_CONN_TESTDIR})
target_link_libraries(transform_fuzz_replay PRIVATE zelvo_internal)
add_test(NAME conn.transform_fuzz_replay COMMAND transform_fuzz_replay 20000)
set_tests_properties(conn.transform_fuzz_replay PROPERTIES TIMEOUT 300)

# The port-id and path checks, replayed the same way.
add_executable(path_fuzz_replay ${ZELVO_CONN_TESTDIR}/fuzz/path_fuzz.cpp
  ${ZELVO_CONN_TESTDIR}/fuzz/path_fuzz_replay.cpp)
target_link_libraries(path_fuzz_replay PRIVATE zelvo_internal)
add_test(NAME conn.path_fuzz_replay COMMAND path_fuzz_replay 20000)
set_tests_properties(conn.path_fuzz_replay PROPERTIES TIMEOUT 300)

find_program(ZELVO_CLANGXX NAMES clang++)
set(ZELVO_FUZZ_OK FALSE)
if(ZELVO_CLANGXX)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe}
    "#include <cstddef>\n#include <cstdint>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${ZELVO_CLANGXX} -std=c++20 -fsanitize=fuzzer,address,undefined ${probe}
            -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(ZELVO_FUZZ_OK TRUE)
  endif()
endif()

if(NOT ZELVO_FUZZ_OK)
  message(STATUS "clang with libFuzzer not found: the conversion fuzzer is not built")
  return()
endif()

set(fuzz_sources
  ${ZELVO_CONN_TESTDIR}/fuzz/transform_fuzz.cpp
  ${ZELVO_CONN_TESTDIR}/fuzz/fuzz_stubs.cpp
  ${CMAKE_SOURCE_DIR}/generic/core/transform.cpp
  ${CMAKE_SOURCE_DIR}/generic/core/wire_conv.cpp
  ${CMAKE_SOURCE_DIR}/generic/core/wire_real.cpp)
set(fuzz_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined -Wall -Wextra)
if(ZELVO_WERROR)
  list(APPEND fuzz_flags -Werror)
endif()
set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/transform_fuzz)
add_custom_command(OUTPUT ${fuzz_bin}
  COMMAND ${ZELVO_CLANGXX} ${fuzz_flags}
          -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/generic -I${CMAKE_SOURCE_DIR}
          -I${ZELVO_CONN_TESTDIR}
          -MD -MF ${fuzz_bin}.d ${fuzz_sources} -o ${fuzz_bin}
  DEPENDS ${fuzz_sources}
  DEPFILE ${fuzz_bin}.d
  COMMENT "Building the conversion fuzzer with clang"
  VERBATIM)
add_custom_target(transform_fuzz ALL DEPENDS ${fuzz_bin})

# The run writes nothing into the source tree: new inputs go to a corpus
# directory of the build, crash files to the build directory.
set(fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/transform_fuzz_corpus)
file(MAKE_DIRECTORY ${fuzz_corpus})
add_test(NAME conn.transform_fuzz
  COMMAND ${fuzz_bin} -max_total_time=${ZELVO_FUZZ_TIME} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${fuzz_corpus})
set_tests_properties(conn.transform_fuzz PROPERTIES TIMEOUT 300)

# The port-id and path checks: the path code with the station-id mapping it
# calls, stand-ins for the OS layer's destination record, the dumps and the
# monitor's history.
set(path_fuzz_sources
  ${ZELVO_CONN_TESTDIR}/fuzz/path_fuzz.cpp
  ${ZELVO_CONN_TESTDIR}/fuzz/fuzz_stubs.cpp
  ${ZELVO_CONN_TESTDIR}/fuzz/path_fuzz_stubs.cpp
  ${CMAKE_SOURCE_DIR}/generic/conn/path_id2pt.cpp
  ${CMAKE_SOURCE_DIR}/generic/conn/path_peerid.cpp
  ${CMAKE_SOURCE_DIR}/generic/conn/path_match.cpp
  ${CMAKE_SOURCE_DIR}/generic/conn/path_gpid.cpp
  ${CMAKE_SOURCE_DIR}/generic/conn/epid.cpp
  ${CMAKE_SOURCE_DIR}/generic/core/wire_dump.cpp
  ${CMAKE_SOURCE_DIR}/generic/netcfg/nsm_ctx.cpp
  ${CMAKE_SOURCE_DIR}/generic/netcfg/nsm_id.cpp
  ${CMAKE_SOURCE_DIR}/generic/netcfg/nsm_addip.cpp
  ${CMAKE_SOURCE_DIR}/generic/core/error.cpp
  ${CMAKE_SOURCE_DIR}/osd/ipstr.cpp
  ${CMAKE_SOURCE_DIR}/osd/oserr.cpp
  ${CMAKE_SOURCE_DIR}/platform/oserr.cpp)
set(path_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/path_fuzz)
add_custom_command(OUTPUT ${path_fuzz_bin}
  COMMAND ${ZELVO_CLANGXX} ${fuzz_flags}
          -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/generic -I${CMAKE_SOURCE_DIR}
          -I${ZELVO_CONN_TESTDIR}
          -MD -MF ${path_fuzz_bin}.d ${path_fuzz_sources} -o ${path_fuzz_bin}
  DEPENDS ${path_fuzz_sources}
  DEPFILE ${path_fuzz_bin}.d
  COMMENT "Building the path fuzzer with clang"
  VERBATIM)
add_custom_target(path_fuzz ALL DEPENDS ${path_fuzz_bin})

set(path_fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/path_fuzz_corpus)
file(MAKE_DIRECTORY ${path_fuzz_corpus})
add_test(NAME conn.path_fuzz
  COMMAND ${path_fuzz_bin} -max_total_time=${ZELVO_FUZZ_TIME} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/path_ ${path_fuzz_corpus})
set_tests_properties(conn.path_fuzz PROPERTIES TIMEOUT 300)
