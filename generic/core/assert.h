// Assertions: a broken invariant ends the process through zelvo_assert.
#pragma once

struct zelvoctx;

// Replays the deferred traces, traces the failed assertion, dumps the
// context and reports to the client's internal-error callback when the
// context asks for it, then ends the process. spare is the OS layer's
// extra word and has no effect.
[[noreturn]] void zelvo_assert(zelvoctx *ctx, const char *tag, const char *expr, int line,
                               int spare = 0);

// Assertion pair function of the OS layer (handle = the library context).
[[noreturn]] void zelvo_assert_os(void *hdl, const char *tag, const char *expr, unsigned line,
                                  unsigned spare);

#define ZELVO_ASSERT(ctx, tag, cond)                      \
  do {                                                    \
    if (!(cond)) zelvo_assert((ctx), (tag), #cond, __LINE__); \
  } while (0)
// Assertion with the expression text given literally.
#define ZELVO_ASSERTX(ctx, tag, cond, text)               \
  do {                                                    \
    if (!(cond)) zelvo_assert((ctx), (tag), (text), __LINE__); \
  } while (0)
