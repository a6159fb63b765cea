# The context budget test reads the table in the context header.
target_compile_definitions(ctx_test PRIVATE
  ZELVO_CTX_HEADER="${CMAKE_SOURCE_DIR}/generic/core/ctx.h")

# Trace categories are named once, in core/trace.h: no local copies and no
# bare numbers as categories. The bits of the buffer-id flags and of the
# zero-copy flag word are named once, in core/region.h and core/flags.h.
add_test(NAME build.names
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/check_names.py ${CMAKE_SOURCE_DIR})
add_test(NAME build.names_selftest
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/check_names.py --selftest)
