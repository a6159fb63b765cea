// Test client: the callback table whose slots capture what the library says
// and answer its parameter questions from a table.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zelvo_test.h"

namespace {

// The handle given to the slots must be the zt_client itself, as zt_madectx::create passes it next
// to &client.cb; the captures below write through this cast without checking it.
zt_client *self(void *handle) { return static_cast<zt_client *>(handle); }

// Formats in two passes, the first only to learn the length. That pass uses a copy because
// vsnprintf consumes its va_list. The buffer has one extra byte for the terminator, cut off
// afterwards: "ab%d" with 7 gives n 3, a buffer of 4 and a string of 3. A null format, an empty
// result and a formatting error all give an empty string.
__attribute__((format(printf, 1, 0))) std::string vformat(const char *fmt, va_list ap) {
  if (fmt == nullptr) return {};
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Echo comes before the move, which empties line.text. Lines stay in arrival order, which
// zt_check_twins needs to find a twin right after its clear line.
void keep(zt_client *c, zt_line line) {
  if (c->echo) std::fprintf(stderr, "[slot %d label %u] %s", line.slot, line.label, line.text.c_str());
  c->lines.push_back(std::move(line));
}

__attribute__((format(printf, 2, 3))) void on_trace(void *handle, const char *fmt, ...) {
  zt_line line;
  line.slot = ZELVO_CB_TRACE;
  va_list ap;
  va_start(ap, fmt);
  line.text = vformat(fmt, ap);
  va_end(ap);
  keep(self(handle), std::move(line));
}

__attribute__((format(printf, 2, 3))) void on_alert(void *handle, const char *fmt, ...) {
  zt_line line;
  line.slot = ZELVO_CB_ALERT;
  va_list ap;
  va_start(ap, fmt);
  line.text = vformat(fmt, ap);
  va_end(ap);
  keep(self(handle), std::move(line));
}

__attribute__((format(printf, 4, 5)))
void on_trclvl(void *handle, uint32_t catlabel, uint32_t level, const char *fmt, ...) {
  zt_line line;
  line.slot = ZELVO_CB_TRCLVL;
  line.catlabel = catlabel;
  // The label is the top four bits, so 0x70000000 gives 7. on_trclbl takes its own from bits 48 to
  // 55 of a 64-bit word, and both end in the same field for count_label.
  line.label = catlabel >> 28;
  line.level = level;
  va_list ap;
  va_start(ap, fmt);
  line.text = vformat(fmt, ap);
  va_end(ap);
  keep(self(handle), std::move(line));
}

__attribute__((format(printf, 3, 4)))
void on_trclbl(uint64_t label, void *handle, const char *fmt, ...) {
  zt_line line;
  line.slot = ZELVO_CB_TRCLBL;
  line.rawlabel = label;
  line.label = static_cast<uint32_t>((label >> 48) & 0xff);
  va_list ap;
  va_start(ap, fmt);
  line.text = vformat(fmt, ap);
  va_end(ap);
  keep(self(handle), std::move(line));
}

void on_interr(void *handle, const char *loc, int a2, int a3, uint32_t exprlen, const char *expr,
               int a6, int line) {
  zt_interr e;
  e.loc = loc != nullptr ? loc : "";
  // Reads at most exprlen bytes, so expr needs no terminator within that length; an earlier one
  // ends the text.
  if (expr != nullptr) e.expr.assign(expr, strnlen(expr, exprlen));
  e.a2 = a2;
  e.a3 = a3;
  e.a6 = a6;
  e.line = line;
  zt_client *c = self(handle);
  if (c->echo) std::fprintf(stderr, "[interr] %s: %s (line %d)\n", e.loc.c_str(), e.expr.c_str(), line);
  c->interrs.push_back(std::move(e));
}

// Returns 1 with the value stored, or 0 with *value untouched when the table has no entry. The
// name is recorded before the lookup, so asked_count also sees questions that got no answer.
int on_getparam(void *handle, const char *name, void *, uint32_t *value, void *, int, int) {
  zt_client *c = self(handle);
  if (name == nullptr) return 0;
  c->asked.emplace_back(name);
  const auto it = c->params.find(name);
  if (it == c->params.end()) return 0;
  if (value != nullptr) *value = it->second;
  return 1;
}

}  // namespace

zt_client::zt_client() {
  params["_zelvo_dynamic_protocol"] = 2;
  for (int slot : {ZELVO_CB_TRACE, ZELVO_CB_ALERT, ZELVO_CB_INTERR, ZELVO_CB_GETPARAM,
                   ZELVO_CB_TRCLVL, ZELVO_CB_TRCLBL}) {
    enable(slot, true);
  }
  svc.alloc_zelvoclientsvc = zt_client_alloc;
  svc.free_zelvoclientsvc = zt_client_free;
  // The allocation slots get this address back as their handle, so the client must stay where it
  // was constructed; a copy would still book its allocations in the first object.
  svc.allochdl_zelvoclientsvc = this;
}

void zt_client::enable(int slot, bool on) {
  switch (slot) {
    case ZELVO_CB_TRACE:
      cb.trace_zelvoclientcb = on ? on_trace : nullptr;
      break;
    case ZELVO_CB_ALERT:
      cb.alert_zelvoclientcb = on ? on_alert : nullptr;
      break;
    case ZELVO_CB_INTERR:
      cb.interr_zelvoclientcb = on ? on_interr : nullptr;
      break;
    case ZELVO_CB_GETPARAM:
      cb.getparam_zelvoclientcb = on ? on_getparam : nullptr;
      break;
    case ZELVO_CB_TRCLVL:
      cb.trclvl_zelvoclientcb = on ? on_trclvl : nullptr;
      break;
    case ZELVO_CB_TRCLBL:
      cb.trclbl_zelvoclientcb = on ? on_trclbl : nullptr;
      break;
    default:
      ADD_FAILURE() << "zt_client::enable: no capture for slot " << slot;
      break;
  }
}

// Counts lines, not occurrences within a line. A negative slot accepts lines from any slot.
size_t zt_client::count(const char *needle, int slot) const {
  size_t n = 0;
  for (const zt_line &l : lines) {
    if ((slot < 0 || l.slot == slot) && l.text.find(needle) != std::string::npos) n++;
  }
  return n;
}

// Label 0 stands for any label, so lines whose own label is 0 cannot be counted separately.
size_t zt_client::count_label(const char *needle, uint32_t label) const {
  size_t n = 0;
  for (const zt_line &l : lines) {
    if (l.text.find(needle) != std::string::npos && (label == 0 || l.label == label)) n++;
  }
  return n;
}

size_t zt_client::asked_count(const char *name) const {
  size_t n = 0;
  for (const std::string &a : asked) n += a == name ? 1 : 0;
  return n;
}
