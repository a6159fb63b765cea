// A plain UDP socket that plays a peer in tests: bound to one local
// address, it reads and sends whole datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

struct zt_udp_sock {
  int fd = -1;
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order

  // bind_port: the port to bind, network order (0: one the kernel picks).
  explicit zt_udp_sock(const char *addr = "127.0.0.1", uint16_t bind_port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(addr);
    sa.sin_port = bind_port;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) std::abort();
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ip = sa.sin_addr.s_addr;
    port = sa.sin_port;
  }
  ~zt_udp_sock() {
    if (fd >= 0) close(fd);
  }
  zt_udp_sock(const zt_udp_sock &) = delete;
  zt_udp_sock &operator=(const zt_udp_sock &) = delete;

  // One datagram within ms, or an empty vector; from gets the sender.
  std::vector<uint8_t> recv(int ms, sockaddr_in *from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> b(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&sa), &len);
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = sa;
    return b;
  }
  void send(const void *buf, size_t len, uint32_t dip, uint16_t dport) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dip;
    sa.sin_port = dport;
    sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
};
