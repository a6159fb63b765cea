// Interface set-up inside a test namespace: flags and MTU by ioctl,
// addresses and veth pairs by rtnetlink.
#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zelvo_test.h"

namespace {

// One rtnetlink request being built: header, fixed part, attributes.
struct NlReq {
  // Aligned because hdr() and put() lay netlink structures directly over these bytes.
  alignas(NLMSG_ALIGNTO) char buf[1024];
  nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf); }

  NlReq(uint16_t type, uint16_t flags, const void *fixed, size_t fixedlen) {
    // The padding between attributes is never written later, so this is what makes it zero in the
    // message sent.
    std::memset(buf, 0, sizeof(buf));
    hdr()->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(fixedlen));
    hdr()->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a success as well; without it the recv in nl_talk would
    // wait forever after a request that worked.
    hdr()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    hdr()->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(hdr()), fixed, fixedlen);
  }

  // Appends an attribute; returns it so nested attributes can be closed.
  rtattr *put(uint16_t type, const void *data, size_t len) {
    // nlmsg_len is the running end of the message, and each attribute starts at the next aligned
    // offset. The string "veth" has 5 bytes with its terminator, so rta_len is 9 while the message
    // grows by 12. An attribute that does not fit gives null and leaves the message unchanged.
    const size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    if (at + RTA_SPACE(len) > sizeof(buf)) return nullptr;
    auto *rta = reinterpret_cast<rtattr *>(buf + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    if (len > 0) std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
    return rta;
  }
  rtattr *put_str(uint16_t type, const char *s) { return put(type, s, std::strlen(s) + 1); }
  // A nested attribute covers everything appended after it until closed.
  void close_nest(rtattr *nest) {
    nest->rta_len = static_cast<uint16_t>(buf + hdr()->nlmsg_len - reinterpret_cast<char *>(nest));
  }
  // Adds bytes without an attribute header, for a fixed structure that has to sit directly inside
  // a nest.
  void append_raw(const void *data, size_t len) {
    const size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    std::memcpy(buf + at, data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(at + NLMSG_ALIGN(len));
  }
};

// Sends the request and waits for the kernel's acknowledgement.
int nl_talk(NlReq &req) {
  // A fresh socket for each request means the only reply to expect is the one to this request, so
  // the constant sequence number is enough.
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int rc = 0;
  if (sendto(fd, req.buf, req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
             sizeof(kernel)) < 0) {
    // Saved here because the close below may change errno.
    rc = -errno;
  } else {
    alignas(NLMSG_ALIGNTO) char reply[4096];
    const ssize_t n = recv(fd, reply, sizeof(reply), 0);
    if (n < 0) {
      rc = -errno;
    } else {
      auto *h = reinterpret_cast<nlmsghdr *>(reply);
      // An acknowledgement is also an NLMSG_ERROR message, with error 0, so any other type is a
      // protocol error.
      if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != NLMSG_ERROR) {
        rc = -EPROTO;
      } else {
        rc = static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;  // 0 or -errno
      }
    }
  }
  close(fd);
  return rc;
}

int addr_request(uint16_t type, const char *ifname, const char *ip, int prefix,
                 const char *label) {
  const int index = zt_if_index(ifname);
  if (index == 0) return -ENODEV;
  in_addr a{};
  if (inet_pton(AF_INET, ip, &a) != 1 || prefix < 0 || prefix > 32) return -EINVAL;
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
  ifa.ifa_index = static_cast<unsigned>(index);
  ifa.ifa_scope = (ntohl(a.s_addr) >> 24) == 127 ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
  // NLM_F_EXCL makes adding an address that is already there fail with -EEXIST.
  NlReq req(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0, &ifa, sizeof(ifa));
  req.put(IFA_LOCAL, &a, sizeof(a));
  req.put(IFA_ADDRESS, &a, sizeof(a));
  if (label != nullptr && label[0] != '\0') {
    if (std::strlen(label) >= IFNAMSIZ) return -EINVAL;
    req.put_str(IFA_LABEL, label);
  }
  return nl_talk(req);
}

// fn has to return its own -errno, taken before close runs; its result is passed on unchanged.
// Names are limited to 15 characters, so the zeroed ifr_name stays terminated.
int with_ifreq(const char *ifname, const std::function<int(int, ifreq &)> &fn) {
  if (std::strlen(ifname) >= IFNAMSIZ) return -EINVAL;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  const int rc = fn(fd, ifr);
  close(fd);
  return rc;
}

}  // namespace

int zt_if_index(const char *ifname) { return static_cast<int>(if_nametoindex(ifname)); }

int zt_if_set_up(const char *ifname, bool up) {
  return with_ifreq(ifname, [up](int fd, ifreq &ifr) {
    // SIOCSIFFLAGS sets the whole flag word, so the current flags are read first and only IFF_UP
    // is changed.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) return -errno;
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    }
    return ioctl(fd, SIOCSIFFLAGS, &ifr) < 0 ? -errno : 0;
  });
}

int zt_if_wait_running(const char *ifname, bool running, int timeout_ms) {
  // The kernel changes an interface's carrier state a little after the
  // change that causes it (its link watch runs later under load).
  for (int waited = 0;; waited += 10) {
    const int rc = with_ifreq(ifname, [](int fd, ifreq &ifr) {
      if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) return -errno;
      return (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
    });
    // An error such as a missing interface ends the wait at once instead of being retried.
    if (rc < 0) return rc;
    if ((rc == 1) == running) return 0;
    // Tested after the state, so a timeout of 0 still looks once. With 25 the state is read at 0,
    // 10, 20 and 30 ms before giving up.
    if (waited >= timeout_ms) return -ETIMEDOUT;
    usleep(10000);
  }
}

int zt_if_hwaddr(const char *ifname, uint8_t mac[6]) {
  return with_ifreq(ifname, [mac](int fd, ifreq &ifr) {
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) return -errno;
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
  });
}

int zt_neigh_set(const char *ifname, const char *ip, const uint8_t mac[6]) {
  const int idx = zt_if_index(ifname);
  if (idx == 0) return -ENODEV;
  in_addr a{};
  if (inet_pton(AF_INET, ip, &a) != 1) return -EINVAL;
  ndmsg nd{};
  nd.ndm_family = AF_INET;
  nd.ndm_ifindex = idx;
  // A permanent entry is neither resolved by ARP nor aged out, and NLM_F_REPLACE below overwrites
  // an existing entry for the address.
  nd.ndm_state = NUD_PERMANENT;
  NlReq req(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, &nd, sizeof nd);
  req.put(NDA_DST, &a, sizeof a);
  req.put(NDA_LLADDR, mac, 6);
  return nl_talk(req);
}

int zt_if_set_mtu(const char *ifname, int mtu) {
  return with_ifreq(ifname, [mtu](int fd, ifreq &ifr) {
    ifr.ifr_mtu = mtu;
    return ioctl(fd, SIOCSIFMTU, &ifr) < 0 ? -errno : 0;
  });
}

int zt_if_add_addr(const char *ifname, const char *ip, int prefix, const char *label) {
  return addr_request(RTM_NEWADDR, ifname, ip, prefix, label);
}

int zt_if_del_addr(const char *ifname, const char *ip, int prefix) {
  return addr_request(RTM_DELADDR, ifname, ip, prefix, nullptr);
}

int zt_if_add_veth(const char *name, const char *peer) {
  if (std::strlen(name) >= IFNAMSIZ || std::strlen(peer) >= IFNAMSIZ) return -EINVAL;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  NlReq req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof(ifi));
  req.put_str(IFLA_IFNAME, name);
  // The nesting is link info, then kind and data, then the peer, whose content is an ifinfomsg
  // followed by its name. The empty put calls write only the headers.
  rtattr *linkinfo = req.put(IFLA_LINKINFO, nullptr, 0);
  req.put_str(IFLA_INFO_KIND, "veth");
  rtattr *data = req.put(IFLA_INFO_DATA, nullptr, 0);
  rtattr *peerinfo = req.put(VETH_INFO_PEER, nullptr, 0);
  req.append_raw(&ifi, sizeof(ifi));  // the peer's own ifinfomsg
  req.put_str(IFLA_IFNAME, peer);
  // The three nests end at the same byte, so they can be closed only after the peer's name, the
  // last attribute, is in place.
  req.close_nest(peerinfo);
  req.close_nest(data);
  req.close_nest(linkinfo);
  return nl_talk(req);
}

int zt_if_to_netns(const char *ifname, int pid) {
  const int index = zt_if_index(ifname);
  if (index == 0) return -ENODEV;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  // Without NLM_F_CREATE this changes the existing link found by its index. Once moved, the
  // interface can no longer be found by name in this namespace.
  NlReq req(RTM_NEWLINK, 0, &ifi, sizeof(ifi));
  const uint32_t p = static_cast<uint32_t>(pid);
  req.put(IFLA_NET_NS_PID, &p, sizeof p);
  return nl_talk(req);
}

namespace {

int write_sysctl(const std::string &path, const char *value) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return -errno;
  const int rc = std::fputs(value, f) >= 0 ? 0 : -EIO;
  // The text is buffered, so the kernel normally sees the value only at fclose, and a rejected
  // value shows up there and not in fputs.
  return std::fclose(f) == 0 ? rc : -errno;
}

}  // namespace

int zt_netns_loopback_out(const std::vector<std::string> &ifnames) {
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = 8;
  rt.rtm_table = RT_TABLE_LOCAL;
  rt.rtm_type = RTN_LOCAL;
  rt.rtm_scope = RT_SCOPE_HOST;
  rt.rtm_protocol = RTPROT_KERNEL;
  NlReq req(RTM_DELROUTE, 0, &rt, sizeof(rt));
  in_addr dst{};
  inet_pton(AF_INET, "127.0.0.0", &dst);
  req.put(RTA_DST, &dst, sizeof dst);
  const uint32_t lo = static_cast<uint32_t>(zt_if_index("lo"));
  req.put(RTA_OIF, &lo, sizeof lo);
  int rc = nl_talk(req);
  // -ESRCH means the route is already gone, so calling this a second time works.
  if (rc != 0 && rc != -ESRCH) return rc;
  rc = write_sysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
  if (rc != 0) return rc;
  for (const std::string &n : ifnames) {
    rc = write_sysctl("/proc/sys/net/ipv4/conf/" + n + "/route_localnet", "1");
    if (rc != 0) return rc;
  }
  return 0;
}
