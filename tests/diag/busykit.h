// Test kit of the dumps of a context with traffic: the sections of a
// context dump by their titles, the request records a section shows, the
// lists of a context walked directly for what a section must show, and one
// dump of every object code through the exported call.
#pragma once

#include "dumpkit.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/lookup.h"
#include "core/request_rec.h"

namespace busykit {

using namespace dumpkit;
using connkit::Conn;

// The titles of the context dump's sections, in their order.
inline const std::vector<std::string> kTitles = {
    "done Queue",          "connection Queue",      "sends waiting to be transmitted",
    "pending ack Queue",   "Vrpc requests pending reply", "Port queue",
    "Region queue",        "Full connect hdl table", "Full accept hdl table",
    "Full mcpy hdl table", "Full mupdh hdl table",  "Network status map"};

inline constexpr const char *kFirst = "ZELVOCTX: 0x%p ctx %s %s %s";
inline constexpr const char *kComplete = "ZELVOCTX: 0x%p complete";
inline constexpr const char *kTrunc = "\t TRUNCATED! qllscan  (%d elem) fail:[ %s%s] l:[n:%p p:%p]";

// The lines of one section: after its title up to the next title (or the
// end of the dump); empty when the title is absent.
inline std::vector<zt_line> section(const std::vector<zt_line> &lines, const std::string &title) {
  size_t i = 0;
  while (i < lines.size() && zt_line_body(lines[i].text) != title) ++i;
  if (i == lines.size()) return {};
  size_t j = i + 1;
  while (j < lines.size() &&
         std::find(kTitles.begin(), kTitles.end(), zt_line_body(lines[j].text)) == kTitles.end())
    ++j;
  return {lines.begin() + static_cast<long>(i) + 1, lines.begin() + static_cast<long>(j)};
}

inline size_t count_title(const std::vector<zt_line> &lines, const std::string &t) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const zt_line &l) {
    return zt_line_body(l.text) == t;
  }));
}

// The requests the clear main lines of a section name, in their order
// (records printed with the "\t" prefix only: nested ones are skipped).
inline std::vector<std::string> rqh_records(const std::vector<zt_line> &lines) {
  std::vector<std::string> out;
  const std::string p = "\tZELVORQH ";
  for (const zt_line &l : lines) {
    const std::string b = zt_line_body(l.text);
    if (l.label != 7 || b.rfind(p, 0) != 0) continue;
    out.push_back(b.substr(p.size(), b.find(' ', p.size()) - p.size()));
  }
  return out;
}

// The requests of a list, walked directly, as the dumps print them.
inline std::vector<std::string> list_rqhs(szelvoq *head) {
  std::vector<std::string> out;
  for (szelvoq *e = head->next_szelvoq; e != nullptr && e != head && out.size() < 100000;
       e = e->next_szelvoq)
    out.push_back(ptr(zelvo_rqh_of(e)));
  return out;
}

// What a guarded scan visits of a list: the last ZELVO_QLL_MAXELEM.
inline std::vector<std::string> scanned(std::vector<std::string> all, bool guarded) {
  if (guarded && all.size() > ZELVO_QLL_MAXELEM)
    all.erase(all.begin(), all.end() - ZELVO_QLL_MAXELEM);
  return all;
}

// The sends a context holds untransmitted: each connection of its transmit
// list with its send list.
inline std::vector<std::string> waiting_sends(zelvoctx *ctx, bool guarded) {
  std::vector<std::string> out;
  szelvoq *h = &ctx->xfer_zelvoctx.xmitq_zelvoctx;
  for (szelvoq *e = h->next_szelvoq; e != nullptr && e != h; e = e->next_szelvoq) {
    auto *cnh = static_cast<zelvocnh *>(SZELVOQ_ENTRY(e, zelvocnhf, xmitq_zelvocnh));
    const std::vector<std::string> s = scanned(list_rqhs(&cnh->sndq_zelvocnh), guarded);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// The RPC records waiting for their replies: each connection of the reply
// list with its RPC list.
inline size_t waiting_rpcs(zelvoctx *ctx) {
  size_t n = 0;
  szelvoq *h = &ctx->xfer_zelvoctx.replyq_zelvoctx;
  for (szelvoq *e = h->next_szelvoq; e != nullptr && e != h; e = e->next_szelvoq) {
    auto *cnh = static_cast<zelvocnh *>(SZELVOQ_ENTRY(e, zelvocnhf, xmitq_zelvocnh));
    for (szelvoq *r = cnh->rpcq_zelvocnh.next_szelvoq; r != nullptr && r != &cnh->rpcq_zelvocnh;
         r = r->next_szelvoq)
      ++n;
  }
  return n;
}

// The lines of the exported context and object dumps.
inline std::vector<zt_line> exported_ctx(Ctx &c, uint32_t detail) {
  c.client.lines.clear();
  zelvodmpctx(c.ctx, nullptr, detail);
  return zt_trace_lines(c.client.lines);
}
inline std::vector<zt_line> exported_obj(Ctx &c, uint32_t code, void *obj) {
  c.client.lines.clear();
  zelvodmpobj(c.ctx, code, obj);
  return zt_trace_lines(c.client.lines);
}

// The codes the dispatcher has no dumper for.
inline bool unsupported(uint32_t code) {
  switch (code) {
    case ZELVO_OBJ_BID: case ZELVO_OBJ_CID: case ZELVO_OBJ_PORT: case ZELVO_OBJ_PID:
    case ZELVO_OBJ_CNH: case ZELVO_OBJ_RGN: case ZELVO_OBJ_RQH: case ZELVO_OBJ_NETMAP:
    case ZELVO_OBJ_EPID: case ZELVO_OBJ_ACONNO:
      return false;
    default:
      return true;
  }
}
inline constexpr uint32_t kLastCode = 19;

// The accept-number argument of code 18: the number, not a pointer.
inline void *aconno_arg(uint32_t aconno) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(aconno));
}

}  // namespace busykit
