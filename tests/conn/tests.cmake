# Conversion and path-check fuzzing: the conversion driver with every
# converter and admin kind, and the port-id and path checks.
zelvo_fuzz_target(transform_fuzz ENTRY ${CMAKE_CURRENT_LIST_DIR}/fuzz/transform_fuzz.cpp
  REPLAY ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_replay.cpp INCLUDES ${CMAKE_CURRENT_LIST_DIR})
zelvo_fuzz_target(path_fuzz ENTRY ${CMAKE_CURRENT_LIST_DIR}/fuzz/path_fuzz.cpp
  REPLAY ${CMAKE_CURRENT_LIST_DIR}/fuzz/path_fuzz_replay.cpp)
