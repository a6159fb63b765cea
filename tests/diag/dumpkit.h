// Test kit of the dump tests: a context made by zelvocini (in the test's
// private namespace), trace settings of both layers, and the lines one
// dump prints, captured inside a library call as the dumps run there.
#pragma once

#include "../conn/connect_kit.h"
#include "zt_dumpmatch.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/dump.h"
#include "core/trace.h"
#include "core/wire_dump.h"
#include "diag/diag.h"
#include "diag/dump_opts.h"

namespace dumpkit {

using connkit::Ctx;
using connkit::CtxOpts;

// Trace level and categories of the context and of its OS layer.
inline void set_trace(zelvoctx *ctx, uint32_t level, uint32_t flags) {
  ctx->trc_zelvoctx.trclevel_zelvoctx = level;
  zelvoitrace(nullptr, ctx, nullptr, flags);
}

// The trace lines that f prints.
template <typename F>
std::vector<zt_line> capture(Ctx &c, F &&f) {
  c.client.lines.clear();
  const uint32_t saved = c.ctx->callflags;
  zelvo_callflags_set(c.ctx, ZELVO_CALL_INLIB);
  f();
  zelvo_callflags_set(c.ctx, saved);
  return zt_trace_lines(c.client.lines);
}

inline std::vector<std::string> bodies(const std::vector<zt_line> &lines) {
  std::vector<std::string> out;
  for (const zt_line &l : lines) out.push_back(zt_line_body(l.text));
  return out;
}
inline std::vector<uint32_t> labels(const std::vector<zt_line> &lines) {
  std::vector<uint32_t> out;
  for (const zt_line &l : lines) out.push_back(l.label);
  return out;
}

// The index of the first line from `from` on whose body begins with start
// (lines.size() when none), and how many lines begin with it.
inline size_t find_line(const std::vector<zt_line> &lines, const std::string &start,
                        size_t from = 0) {
  for (size_t i = from; i < lines.size(); i++)
    if (zt_line_body(lines[i].text).rfind(start, 0) == 0) return i;
  return lines.size();
}
inline size_t count_lines(const std::vector<zt_line> &lines, const std::string &start) {
  size_t n = 0;
  for (const zt_line &l : lines) n += zt_line_body(l.text).rfind(start, 0) == 0;
  return n;
}

// A line as printf makes it from a format quoted for a dump.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... A>
std::string fmt(const char *f, A... a) {
  char b[512];
  std::snprintf(b, sizeof b, f, a...);
  return b;
}
#pragma GCC diagnostic pop

// A pointer as the dumps print it.
inline std::string ptr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}
inline uint32_t nip(const char *dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}
inline std::string redact(uint32_t a) {
  char b[SZELVO_IPSTR_LEN];
  return szelvo_ipstr_redact(a, b, sizeof b);
}

// A made context or the failure to make it, for ASSERT_TRUE.
inline ::testing::AssertionResult made(const Ctx &c) {
  if (c.made) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << c.err.loc_zelvooserr << " " << c.err.oi_zelvooserr;
}

}  // namespace dumpkit
