// Interface discovery: which local interface carries an IPv4 address and
// what it is like, answered through the interface ioctls on a query socket.
#pragma once

#include <net/if.h>

#include <cstdint>

#include "osd/ioctl.h"
#include "osd/osctx.h"
#include "osd/iattr.h"
#include "osd/osport.h"
#include "zelvo.h"

// Request flags of szelvo_ifinfoex and szelvo_ifconfig_int.
inline constexpr uint32_t SZELVO_IF_FILL = 0x1;        // fill the caller's record (always set)
inline constexpr uint32_t SZELVO_IF_NOWAIT = 0x2;      // no interface: answer SRETRY at once
inline constexpr uint32_t SZELVO_IF_BINDTEST = 0x8;    // bind a socket to the address once
inline constexpr uint32_t SZELVO_IF_INET = 0x20;       // the address is an inet-context key
inline constexpr uint32_t SZELVO_IF_PROTOANY = 0x100;  // protocol 0: RDS if loadable, else UDP

// Lookups of an address that no interface carries: this many in all, one
// second apart, unless SZELVO_IF_NOWAIT is given.
inline constexpr uint32_t SZELVO_IF_TRIES = 11;

// The SIOCGIFCONF list holds platform interface request records.
inline constexpr uint32_t SZELVO_IFREQ_LEN = 40;
static_assert(sizeof(struct ifreq) == SZELVO_IFREQ_LEN);
// A list shorter than this is read into a buffer on the stack.
inline constexpr uint32_t SZELVO_IFCONF_STACK = 1024;

// Walk over an interface list.
struct szelvoifscan {
  const uint8_t *buf_szelvoifscan;
  uint32_t len_szelvoifscan;        // list length in bytes
  uint32_t off_szelvoifscan;        // offset of the current entry
  const uint8_t *cur_szelvoifscan;  // current entry, or null
  uint32_t idx_szelvoifscan;
  uint32_t count_szelvoifscan;  // whole entries in the list
};
void szelvo_ifscan_init(szelvoifscan *it, const void *buf, uint32_t len);
// Moves to the next entry: 1 when there is one, 0 at the end.
int szelvo_ifscan_next(szelvoifscan *it);
// Copies the current entry into out (zeroed first, may be null): 1 when
// there was one, 0 when not.
int szelvo_ifscan_cur(const szelvoifscan *it, struct ifreq *out);
void szelvo_ifscan_copy(szelvoifscan *dst, const szelvoifscan *src);

// The interface record of ip (network order) for the protocol in *proto
// (UDP without a protocol byte; on success *proto is the protocol used).
// 1 filled; SRETRY no interface and SZELVO_IF_NOWAIT; SFAIL with err filled.
int szelvo_ifinfoex(zelvooserr *err, szelvoctx *osctx, uint8_t *proto, uint32_t ip, iattr *rec,
                    uint32_t flags);
// Fills up to *count records (capacity in, matches out) from the interface
// list; 1 also when nothing matched, else the failure's result.
int szelvo_ifconfig_int(zelvooserr *err, szelvoctx *osctx, uint8_t proto, uint32_t ip,
                        iattr *const *recs, uint32_t *count, uint32_t flags);
// Fills rec from one list entry when it carries ip; *matched 1 or 0.
void szelvo_ifconfig_ifr2attrn(zelvooserr *err, szelvoctx *osctx, uint8_t proto,
                               const sszelvosock *qsock, const sszelvosock *qsock2,
                               const struct ifreq *entry, iattr *rec, uint32_t ip,
                               uint32_t *matched, uint32_t flags);
// Fills err for a failed interface (name, or the dotted address when no
// name is given); returns SFAIL.
int szelvo_err_if(zelvooserr *err, uint32_t ip, const char *name, const char *op, const char *loc,
                  const char *msg, uint32_t oserror);
// This host's interconnect address from its host name: 1 with *ip, or SFAIL.
int szelvo_iphost(zelvooserr *err, szelvoctx *osctx, uint32_t *ip);

// Sockets of the lookups, through the socket-function table.
// A socket of the protocol (domain 0: the protocol's own) into rec: 1, or
// SFAIL with err filled.
int szelvo_if_socket(zelvooserr *err, szelvoctx *osctx, uint8_t proto, int domain,
                     sszelvosock *rec);
// Closes a lookup socket once; close failures are reported into err.
void szelvo_if_close(zelvooserr *err, szelvoctx *osctx, sszelvosock *rec);
// Opens a socket of the protocol bound to ip (an inet key with
// SZELVO_IF_INET) and closes it: 0, or the errno of the failure.
uint32_t szelvo_if_bindtest(szelvoctx *osctx, uint8_t proto, uint32_t ip, uint32_t flags);
// The client's inet context, or null when the OS context holds none.
void *szelvo_if_inet(const szelvoctx *osctx);
// Maps an inet key to an address: 1, or 0 when the context refuses it.
int szelvo_if_inet_lookup(const szelvoctx *osctx, uint32_t key, szelvoinetaddr *out);
