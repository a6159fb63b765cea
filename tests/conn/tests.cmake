# Conversion and path-check fuzzing: the conversion driver with every
# converter and admin kind, and the port-id and path checks.
zelvo_fuzz_target(transform_fuzz ENTRY ${CMAKE_CURRENT_LIST_DIR}/fuzz/transform_fuzz.cpp
  REPLAY ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_replay.cpp INCLUDES ${CMAKE_CURRENT_LIST_DIR})
zelvo_fuzz_target(path_fuzz ENTRY ${CMAKE_CURRENT_LIST_DIR}/fuzz/path_fuzz.cpp
  REPLAY ${CMAKE_CURRENT_LIST_DIR}/fuzz/path_fuzz_replay.cpp)
# The live receive path: two contexts in a private namespace, datagrams laid
# over captured templates; the replay runs the seed corpus first.
zelvo_fuzz_target(recv_fuzz ENTRY ${CMAKE_CURRENT_LIST_DIR}/fuzz/recv_fuzz.cpp
  REPLAY ${CMAKE_CURRENT_LIST_DIR}/fuzz/recv_fuzz_replay.cpp
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/recv_fuzz_seeds REPLAY_ARGS -n 3000 NETNS)
