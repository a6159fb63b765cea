// The interface list of the kernel (SIOCGIFCONF) searched for the entries
// that carry an address.
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>

#include "osd/oserr.h"
#include "osd/iface.h"
#include "zelvo_pal.h"

namespace {

// The list as read: a stack buffer for short lists, else an allocation.
struct iflist {
  alignas(struct ifreq) uint8_t stack[SZELVO_IFCONF_STACK];
  uint8_t *heap = nullptr;
  uint8_t *buf = nullptr;
  uint32_t len = 0;
};

int read_list(zelvooserr *err, szelvoctx *osctx, const sszelvosock *qsock, iflist *l) {
  ifconf ic;
  std::memset(&ic, 0, sizeof ic);
  ic.ifc_len = 0;
  ic.ifc_buf = nullptr;
  if (sszelvo_ioctl_int(err, osctx, qsock, SIOCGIFCONF, &ic, 0) == -1) return SFAIL;
  if (ic.ifc_len < 0) ic.ifc_len = 0;
  const uint32_t want = static_cast<uint32_t>(ic.ifc_len);
  if (want < SZELVO_IFCONF_STACK) {
    l->buf = l->stack;
  } else {
    l->heap = static_cast<uint8_t *>(palMemMalloc(static_cast<size_t>(want) * 2));
    if (l->heap == nullptr) {
      oserrFillErr(err, ZELVO_PAL_OSERR_OS, 0, "malloc", "zelvoifconf");
      return SFAIL;
    }
    l->buf = l->heap;
  }
  std::memset(&ic, 0, sizeof ic);
  ic.ifc_len = static_cast<int>(want);
  ic.ifc_buf = reinterpret_cast<char *>(l->buf);
  if (sszelvo_ioctl_int(err, osctx, qsock, SIOCGIFCONF, &ic, 0) == -1) return SFAIL;
  // Never trust a length beyond what was offered.
  l->len = ic.ifc_len < 0 ? 0 : static_cast<uint32_t>(ic.ifc_len);
  if (l->len > want) l->len = want;
  return SZELVO_SUCC;
}

bool usable(const iattr &r) { return r.failed_iattr == 0 && r.up_iattr != 0; }

}  // namespace

int szelvo_ifconfig_int(zelvooserr *err, szelvoctx *osctx, uint8_t proto, uint32_t ip,
                        iattr *const *recs, uint32_t *count, uint32_t flags) {
  zelvooserr own{};
  if (err == nullptr) err = &own;
  const uint32_t cap = *count;
  *count = 0;
  if (ip == 0) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "null_ip", "szelvoif",
                  "Invalid IP provided (0.0.0.0).");
    return SFAIL;
  }

  // Every query runs on a UDP socket; a socket of another protocol is only
  // made to prove that such sockets can be created.
  sszelvosock qsock;
  if (szelvo_if_socket(err, osctx, proto, 0, &qsock) != SZELVO_SUCC) return SFAIL;
  if (proto != SZELVO_PROTO_UDP) {
    sszelvosock first = qsock;
    const int rc = szelvo_if_socket(err, osctx, SZELVO_PROTO_UDP, 0, &qsock);
    zelvooserr scratch{};
    szelvo_if_close(&scratch, osctx, &first);
    if (rc != SZELVO_SUCC) return SFAIL;
  }

  iflist l;
  int rc = read_list(err, osctx, &qsock, &l);
  uint32_t n = 0;
  if (rc == SZELVO_SUCC) {
    szelvoifscan it;
    szelvo_ifscan_init(&it, l.buf, l.len);
    for (; it.cur_szelvoifscan != nullptr; szelvo_ifscan_next(&it)) {
      ifreq e;
      szelvo_ifscan_cur(&it, &e);
      iattr r;
      std::memset(&r, 0, sizeof r);
      uint32_t matched = 0;
      err->code_zelvooserr = 0;
      err->oi_zelvooserr[0] = '\0';
      szelvo_ifconfig_ifr2attrn(err, osctx, proto, &qsock, &qsock, &e, &r, ip, &matched, flags);
      if (matched == 0) continue;

      zelvooserr scratch{};
      zelvooserr *ep = err;
      if (!usable(r)) {
        // The same address on a later entry (an alias or a second
        // interface) may be up.
        szelvoifscan more;
        szelvo_ifscan_copy(&more, &it);
        while (szelvo_ifscan_next(&more)) {
          ifreq e2;
          szelvo_ifscan_cur(&more, &e2);
          iattr r2;
          std::memset(&r2, 0, sizeof r2);
          uint32_t m2 = 0;
          zelvooserr s2{};
          szelvo_ifconfig_ifr2attrn(&s2, osctx, proto, &qsock, &qsock, &e2, &r2, ip, &m2, flags);
          if (m2 != 0 && usable(r2)) {
            r = r2;
            break;
          }
        }
        if (r.failed_iattr != 0) ep = &scratch;
      }

      if ((flags & SZELVO_IF_BINDTEST) != 0) {
        const uint32_t e2 = szelvo_if_bindtest(osctx, proto, r.ip_iattr, flags);
        if (e2 != 0) {
          szelvo_err_if(ep, r.ip_iattr, r.name_iattr, "bind_fail", "zelvovifconf", "failed bind",
                        e2);
          r.failed_iattr = 1;
        }
      }

      if (n < cap && recs[n] != nullptr) *recs[n] = r;
      n++;
      break;  // one address: its first match is the answer
    }
  }

  *count = n;
  zelvooserr scratch{};
  szelvo_if_close(&scratch, osctx, &qsock);
  if (l.heap != nullptr) palMemFree(l.heap);
  return rc;
}
