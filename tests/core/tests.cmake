# The context budget test reads the table in the context header.
target_compile_definitions(ctx_test PRIVATE
  ZELVO_CTX_HEADER="${CMAKE_SOURCE_DIR}/generic/core/ctx.h")
