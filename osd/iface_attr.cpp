// One entry of the interface list turned into an interface record: does the
// entry carry the address, and if so its flags, MTU, netmask and device
// family.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osd/oserr.h"
#include "osd/iface.h"

namespace {

constexpr uint32_t kMaxMtu = 65535;
constexpr uint32_t kDefaultMtu = 1500;

uint32_t entry_ip(const ifreq *e) {
  sockaddr_in sin;
  std::memcpy(&sin, &e->ifr_addr, sizeof sin);
  return sin.sin_addr.s_addr;
}

// Record of an inet key whose address is not IPv4: nothing to ask the
// kernel, so assume a plain usable interface.
void default_attrs(iattr *rec, uint32_t key) {
  std::memset(rec, 0, sizeof(*rec));
  rec->ip_iattr = key;
  rec->mtu_iattr = kDefaultMtu;
  rec->running_iattr = 1;
  rec->up_iattr = 1;
  rec->family_iattr = SZELVO_IFFAM_NONE;
  rec->mask_iattr = htonl(0xffffff00u);
}

uint32_t hw_family(uint16_t hwtype) {
  switch (hwtype) {
    case ARPHRD_ETHER:
      return SZELVO_IFFAM_ETHER;
    case ARPHRD_INFINIBAND:
      return SZELVO_IFFAM_IB;
    default:
      return SZELVO_IFFAM_OTHER;
  }
}

}  // namespace

void szelvo_ifconfig_ifr2attrn(zelvooserr *err, szelvoctx *osctx, uint8_t proto,
                               const sszelvosock *qsock, const sszelvosock *qsock2,
                               const struct ifreq *entry, iattr *rec, uint32_t ip,
                               uint32_t *matched, uint32_t flags) {
  zelvooserr own{};
  if (err == nullptr) err = &own;
  *matched = 0;
  const sszelvosockproto &slot =
      osctx->lx_szelvoctx.proto_sszelvoctx[proto < SZELVO_NPROTO ? proto : 0];
  if (entry->ifr_addr.sa_family != slot.family_sszelvosockproto) return;

  uint32_t want = ip;
  if ((flags & SZELVO_IF_INET) != 0) {
    if (szelvo_if_inet(osctx) == nullptr) {
      szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "no_inet_ctx", "szelvoif",
                    "Indicated to use inet, but no inet ctx is present");
      rec->failed_iattr = 1;
      return;
    }
    if (ip != 0) {
      szelvoinetaddr a;
      if (!szelvo_if_inet_lookup(osctx, ip, &a)) return;
      if (a.family_szelvoinetaddr != AF_INET) {
        default_attrs(rec, ip);
        *matched = 1;
        return;
      }
      std::memcpy(&want, a.addr_szelvoinetaddr, sizeof want);
    }
  }

  const uint32_t have = entry_ip(entry);
  if (have == 0) return;
  if (have == htonl(INADDR_LOOPBACK)) {
    if (want != have) return;
  } else if (want != 0 && want != have) {
    return;
  }

  std::memset(rec, 0, sizeof(*rec));
  rec->ip_iattr = ip;
  std::memcpy(rec->name_iattr, entry->ifr_name, strnlen(entry->ifr_name, IFNAMSIZ));

  // After the first failure the record is unusable and the caller's record
  // keeps that failure; later ones go to a scratch record.
  zelvooserr scratch{};
  zelvooserr *ep = err;
  // Each query gets a fresh copy of the entry: the answer overwrites the
  // union, and the netmask query picks the alias by the entry's address.
  ifreq q;

  std::memcpy(&q, entry, sizeof q);
  if (sszelvo_ioctl_int(ep, osctx, qsock, SIOCGIFFLAGS, &q, 0) == -1) {
    rec->failed_iattr = 1;
    ep = &scratch;
  } else {
    const unsigned f = static_cast<uint16_t>(q.ifr_flags);
    rec->up_iattr = (f & IFF_UP) != 0 ? 1 : 0;
    rec->running_iattr = (proto == SZELVO_PROTO_RDS || (f & IFF_RUNNING) != 0) ? 1 : 0;
  }

  std::memcpy(&q, entry, sizeof q);
  if (sszelvo_ioctl_int(ep, osctx, qsock, SIOCGIFMTU, &q, 0) == -1) {
    rec->failed_iattr = 1;
    ep = &scratch;
  } else if (q.ifr_mtu < 0 || static_cast<uint32_t>(q.ifr_mtu) > kMaxMtu) {
    // The MTU found and the largest taken go with the message: a stock
    // loopback (65536) is the usual case, and the fix is lowering it.
    const int oserror = errno;
    char msg[96];
    if (std::snprintf(msg, sizeof msg, "mtu not supported (mtu %d, largest accepted %u)",
                      q.ifr_mtu, kMaxMtu) < 0)
      msg[0] = '\0';
    szelvo_err_if(ep, ip, rec->name_iattr, "unsupp_mtu", "zelvovifconf", msg,
                  static_cast<uint32_t>(oserror));
    rec->failed_iattr = 1;
    ep = &scratch;
  } else {
    rec->mtu_iattr = static_cast<uint32_t>(q.ifr_mtu);
  }

  std::memcpy(&q, entry, sizeof q);
  if (sszelvo_ioctl_int(ep, osctx, qsock2, SIOCGIFNETMASK, &q, SSZELVO_IOCTL_QUIET) == -1) {
    // An interface without an address is not a candidate, not a failure.
    if (rec->failed_iattr == 0 && ep->oserrno_zelvooserr == EADDRNOTAVAIL) return;
    rec->failed_iattr = 1;
    ep = &scratch;
  } else {
    rec->mask_iattr = entry_ip(&q);
  }

  rec->family_iattr = SZELVO_IFFAM_NONE;
  std::memcpy(&q, entry, sizeof q);
  zelvooserr hwerr{};
  if (sszelvo_ioctl_int(&hwerr, osctx, qsock, SIOCGIFHWADDR, &q, SSZELVO_IOCTL_QUIET) == -1)
    rec->family_iattr = SZELVO_IFFAM_FAILED;
  else
    rec->family_iattr = hw_family(q.ifr_hwaddr.sa_family);

  *matched = 1;
}
