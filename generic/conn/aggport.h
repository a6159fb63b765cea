// Aggregated ports: one OS port per used local address (all configured
// addresses, at most four, in all-addresses mode), and their buffers.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/aggport_rec.h"
#include "core/flags.h"

struct zelvoctx;
struct zelvoaggpt;
struct szelvocptext;
// zelvo_createport flags.
enum : uint32_t {
  ZELVO_CPT_ALLIPS = 0x1,   // one member per configured address (with iflags 0x8000)
  ZELVO_CPT_QOSCHK = 0x2,   // passed to the QoS support check
  ZELVO_CPT_SOCKTRC = 0x4,  // socket-creation flags 0x3 instead of 0x1
};
// The port poll array, allocated once when this many ports are in use.
inline constexpr uint32_t ZELVO_PTARR_MINPORTS = 26;
inline constexpr uint32_t ZELVO_PTARR_PERIP = 594;      // entries per used address
inline constexpr uint32_t ZELVO_PTARR_EXTRA = 32;
inline constexpr uint32_t ZELVO_PTARR_ENTRY = 8;        // bytes per poll entry
// Makes the port's members, fills its aggregated port id (entries of
// unused addresses are left as the caller cleared them). ext none: the
// default extension. 1, or 2 with err filled; a failure closes the
// members it made.
int zelvo_createport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt, zelvoaggpid *aggpid,
                     szelvocptext *ext, uint32_t flags);
// Closes every member. 1, or 2 with err holding the first failure.
int zelvo_deleteport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt);
// The socket buffers of every member (zelvo_set_udp_buf and its flags)
// are declared in core/conn_hooks.h, where the self-test below conn
// reaches them.
// Sizes of the admin port's buffers at context creation.
inline constexpr uint32_t ZELVO_ADMBUF_RCV = 0x20000;     // 128 KB
inline constexpr uint32_t ZELVO_ADMBUF_RCV_BIG = 0x200000; // 2 MB, forced, with init flag 0x2
inline constexpr uint32_t ZELVO_ADMBUF_SND = 0x40000;     // 256 KB
// Sizes the context's admin port as creation does and records the sizes
// in rcvbuf_zelvoctx and sndbuf_zelvoctx, which the self-test reads.
void zelvo_size_admin_bufs(zelvoctx *ctx, bool big);
