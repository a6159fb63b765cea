# Command lines of the scripts, the performance tool and the demo: -h
# answers, a wrong option is refused with exit 2 and a message; the tool's
# control connect is bounded and its rows show as the cases finish.
set(zelvo_cli_check ${CMAKE_CURRENT_LIST_DIR}/cli_check.py)
add_test(NAME scripts.demo_sh.usage
  COMMAND Python3::Interpreter ${zelvo_cli_check} usage demo_sh
          ${CMAKE_SOURCE_DIR}/scripts/demo.sh ${CMAKE_BINARY_DIR})
add_test(NAME scripts.test_sh.usage
  COMMAND Python3::Interpreter ${zelvo_cli_check} usage test_sh ${CMAKE_SOURCE_DIR}/scripts/test.sh)
add_test(NAME scripts.deps_sh.readme_list
  COMMAND Python3::Interpreter ${zelvo_cli_check} deps ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_SOURCE_DIR}/scripts/deps.sh)
add_test(NAME scripts.ci_run.usage
  COMMAND Python3::Interpreter ${zelvo_cli_check} usage ci_run ${CMAKE_SOURCE_DIR}/.ci/run)
add_test(NAME examples.zelvo_demo.usage
  COMMAND Python3::Interpreter ${zelvo_cli_check} usage zelvo_demo $<TARGET_FILE:zelvo_demo>)
add_test(NAME scripts.region_demo_sh.usage
  COMMAND Python3::Interpreter ${zelvo_cli_check} usage region_demo_sh
          ${CMAKE_SOURCE_DIR}/scripts/region_demo.sh ${CMAKE_BINARY_DIR})
add_test(NAME examples.zelvo_region_demo.usage
  COMMAND ${CMAKE_COMMAND} -E env --unset=ZELVO_SOCKLIB
          $<TARGET_FILE:Python3::Interpreter> ${zelvo_cli_check} usage zelvo_region_demo
          $<TARGET_FILE:zelvo_region_demo>)
set(zelvo_cli_tests scripts.demo_sh.usage scripts.test_sh.usage scripts.ci_run.usage
  scripts.deps_sh.readme_list examples.zelvo_demo.usage
  scripts.region_demo_sh.usage examples.zelvo_region_demo.usage)
if(ZELVO_BENCH)
  add_test(NAME bench.zelvo_perf.usage
    COMMAND Python3::Interpreter ${zelvo_cli_check} usage zelvo_perf $<TARGET_FILE:zelvo_perf>)
  # In a private network namespace: the ports it tries are its own.
  add_test(NAME bench.zelvo_perf.connect_bound
    COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" \"$@\""
            $<TARGET_FILE:Python3::Interpreter> ${zelvo_cli_check} connect_bound
            $<TARGET_FILE:zelvo_perf>)
  add_test(NAME bench.zelvo_perf.rows
    COMMAND Python3::Interpreter ${zelvo_cli_check} rows $<TARGET_FILE:zelvo_perf>)
  # In a private network namespace whose lo keeps the stock MTU: the
  # server's library run fails, and the client says why.
  add_test(NAME bench.zelvo_perf.server_reason
    COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" \"$@\""
            $<TARGET_FILE:Python3::Interpreter> ${zelvo_cli_check} server_reason
            $<TARGET_FILE:zelvo_perf>)
  list(APPEND zelvo_cli_tests bench.zelvo_perf.usage bench.zelvo_perf.connect_bound
    bench.zelvo_perf.rows bench.zelvo_perf.server_reason)
endif()
set_tests_properties(${zelvo_cli_tests} PROPERTIES TIMEOUT 300)
