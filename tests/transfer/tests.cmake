# End-to-end messaging: the loss soak (label "soak"), the two-process demos
# and one short local run of the performance tool (label "e2e"). They run
# unless ZELVO_E2E_TESTS is turned off, when CTest lists them as disabled.
option(ZELVO_E2E_TESTS "Run the end-to-end messaging tests (demos, performance tool, soak)" ON)

add_executable(msg_soak ${CMAKE_CURRENT_LIST_DIR}/msg_soak.cpp)
target_link_libraries(msg_soak PRIVATE zelvo_harness GTest::gtest_main)
target_include_directories(msg_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests/faultlib)
target_compile_definitions(msg_soak PRIVATE ZELVO_FAULTLIB="$<TARGET_FILE:zelvofault>")
add_dependencies(msg_soak zelvofault)

# The CI count keeps one run to a few minutes; scripts/test.sh --soak-full
# runs the program itself with 100000 messages.
add_test(NAME msg_soak COMMAND msg_soak)
set_tests_properties(msg_soak PROPERTIES LABELS soak TIMEOUT 900
  ENVIRONMENT "ZELVO_SOAK_MSGS=3000;ZELVO_SOAK_SEED=1")
# The receives posted after the connection is open, all of them or one at a
# time; shorter runs, side by side with the main one.
add_test(NAME msg_soak_after COMMAND msg_soak)
set_tests_properties(msg_soak_after PROPERTIES LABELS soak TIMEOUT 900
  ENVIRONMENT "ZELVO_SOAK_MSGS=800;ZELVO_SOAK_SEED=2;ZELVO_SOAK_POSTING=after")
add_test(NAME msg_soak_one COMMAND msg_soak)
set_tests_properties(msg_soak_one PROPERTIES LABELS soak TIMEOUT 900
  ENVIRONMENT "ZELVO_SOAK_MSGS=800;ZELVO_SOAK_SEED=3;ZELVO_SOAK_POSTING=one")

add_test(NAME e2e_demo COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo.sh --no-build ${CMAKE_BINARY_DIR})
set_tests_properties(e2e_demo PROPERTIES LABELS e2e TIMEOUT 300)
# The diagnostics of a running demo: SIGUSR1 and the sender's dump request.
add_test(NAME e2e_demo_dump
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/examples/demo_dump.py
          ${CMAKE_SOURCE_DIR}/scripts/demo.sh ${CMAKE_BINARY_DIR})
set_tests_properties(e2e_demo_dump PROPERTIES LABELS e2e TIMEOUT 300)
# The region demo: a copy and RPCs over UDP and over the RDS stand-in.
add_test(NAME e2e_region_demo
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/region_demo.sh --no-build ${CMAKE_BINARY_DIR})
set_tests_properties(e2e_region_demo PROPERTIES LABELS e2e TIMEOUT 300)
set(zelvo_e2e_tests msg_soak msg_soak_after msg_soak_one e2e_demo e2e_demo_dump e2e_region_demo)
if(ZELVO_BENCH)
  add_test(NAME e2e_perf_local
    COMMAND zelvo_perf --local -n 200 -w 20 --stream 200 -p 19872
      --faultlib $<TARGET_FILE:zelvofault>)
  set_tests_properties(e2e_perf_local PROPERTIES LABELS e2e TIMEOUT 600)
  list(APPEND zelvo_e2e_tests e2e_perf_local)
endif()
if(NOT ZELVO_E2E_TESTS)
  set_tests_properties(${zelvo_e2e_tests} PROPERTIES DISABLED TRUE)
endif()
