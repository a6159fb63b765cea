/*
 * Wire structures of the messaging library.
 *
 * Every structure here crosses the network or is handed by the client to its
 * peers. Each is written in the byte order of the host that writes it and
 * begins (directly or through its enclosing structure) with the byte-order
 * marker ZELVO_ESTR. IPv4 addresses and UDP ports are kept in network order
 * and are never converted.
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZELVO_WIRE_H
#define ZELVO_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZELVO_WIRE_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define ZELVO_WIRE_ASSERT(c, m) _Static_assert(c, m)
#endif

#define ZELVO_ESTR 0x01020304u         /* byte-order marker as written */
#define ZELVO_ESTR_SWAPPED 0x04030201u /* the marker of the other byte order */
#define ZELVO_MHDR_MAGIC 0x4E4F524Du   /* "NORM" */
#define ZELVO_ID_MAGIC 0x4C89u         /* port id magic */
#define ZELVO_MAXPT 4                  /* addresses of an aggregated port */

/* Aggregated port id: the reachable addresses of an aggregated port. */
typedef struct zelvoaggpid {
  uint8_t ptcnt_zelvoaggpid;     /* low 3 bits: number of addresses, 1..4 */
  uint8_t proto_zelvoaggpid;     /* 2 UDP, 3 RDS */
  uint16_t mtu_zelvoaggpid;      /* context MTU on UDP, 0 on RDS */
  uint32_t ip_zelvoaggpid[4];    /* network order */
  uint16_t port_zelvoaggpid[4];  /* network order */
  uint8_t mask_zelvoaggpid[4];   /* mask length of each address's network */
} zelvoaggpid;
ZELVO_WIRE_ASSERT(sizeof(zelvoaggpid) == 32, "zelvoaggpid size");
ZELVO_WIRE_ASSERT(offsetof(zelvoaggpid, ip_zelvoaggpid) == 4, "zelvoaggpid ip");
ZELVO_WIRE_ASSERT(offsetof(zelvoaggpid, port_zelvoaggpid) == 20, "zelvoaggpid port");
ZELVO_WIRE_ASSERT(offsetof(zelvoaggpid, mask_zelvoaggpid) == 28, "zelvoaggpid mask");

/* Port id: handed by the client to its peers. */
typedef struct zelvoid {
  uint32_t estr_zelvoid;
  uint8_t vers_zelvoid;         /* 0 */
  uint8_t conproto_zelvoid;     /* 1 */
  uint16_t magic_zelvoid;       /* ZELVO_ID_MAGIC */
  uint32_t ptno_zelvoid;
  uint32_t admno_zelvoid;
  uint32_t pid_zelvoid;
  uint32_t flags_zelvoid;       /* 0x8 monitor on, 0x1000000 RPC port */
  uint32_t pad1_zelvoid;
  uint32_t pad2_zelvoid;
  zelvoaggpid aggpid_zelvoid;   /* the owning context's admin port */
} zelvoid;
ZELVO_WIRE_ASSERT(sizeof(zelvoid) == 64, "zelvoid size");
ZELVO_WIRE_ASSERT(offsetof(zelvoid, ptno_zelvoid) == 8, "zelvoid ptno");
ZELVO_WIRE_ASSERT(offsetof(zelvoid, flags_zelvoid) == 20, "zelvoid flags");
ZELVO_WIRE_ASSERT(offsetof(zelvoid, aggpid_zelvoid) == 32, "zelvoid aggpid");

#define ZELVOID_FLG_ANT 0x8u
#define ZELVOID_FLG_RPC 0x1000000u

/* Endpoint id: keys per-endpoint statistics. */
typedef struct zelvoepent {
  uint32_t ip_zelvoepent;       /* network order */
  uint8_t mask_zelvoepent;
  uint8_t pad_zelvoepent[3];
} zelvoepent;
typedef struct zelvoepid {
  uint32_t estr_zelvoepid;
  zelvoepent ent_zelvoepid[4];
  uint8_t cnt_zelvoepid;        /* 1..4 */
  uint8_t pad1_zelvoepid;
  uint16_t pad2_zelvoepid;
} zelvoepid;
ZELVO_WIRE_ASSERT(sizeof(zelvoepid) == 40, "zelvoepid size");
ZELVO_WIRE_ASSERT(offsetof(zelvoepid, cnt_zelvoepid) == 36, "zelvoepid cnt");

/* Buffer id: describes a prepared piece of a memory region to a peer. */
typedef struct zelvobid {
  uint32_t estr_zelvobid;
  uint8_t vers_zelvobid;
  uint8_t flags_zelvobid;
  uint16_t locator_zelvobid;
  uint64_t zkey_zelvobid;
  uint32_t admno_zelvobid;
  uint32_t crepid_zelvobid;
  uint16_t pad1_zelvobid;
  uint8_t mupdproto_zelvobid;
  uint8_t pad2_zelvobid;
  uint16_t seqno_zelvobid;
  uint16_t rgnno_zelvobid;
  zelvoaggpid aggpid_zelvobid;
} zelvobid;
ZELVO_WIRE_ASSERT(sizeof(zelvobid) == 64, "zelvobid size");
ZELVO_WIRE_ASSERT(offsetof(zelvobid, zkey_zelvobid) == 8, "zelvobid zkey");
ZELVO_WIRE_ASSERT(offsetof(zelvobid, seqno_zelvobid) == 28, "zelvobid seqno");
ZELVO_WIRE_ASSERT(offsetof(zelvobid, aggpid_zelvobid) == 32, "zelvobid aggpid");

/* Message header: the first bytes of every datagram. */
typedef struct zelvomhdr {
  uint32_t estr_zelvomhdr;
  uint32_t btime_zelvomhdr[2];
  uint32_t magic_zelvomhdr;
  uint8_t flgs_zelvomhdr;
  uint8_t vers_zelvomhdr;
  uint16_t w18_zelvomhdr;
  uint8_t b20_zelvomhdr[4];
  uint32_t admno_zelvomhdr;
  uint32_t sconno_zelvomhdr;
  uint32_t bsconno_zelvomhdr;
  uint16_t locator_zelvomhdr;
  uint16_t w38_zelvomhdr;
  uint32_t acno_zelvomhdr;
  uint16_t rgnid_zelvomhdr;
  uint16_t w46_zelvomhdr;
  uint32_t acqn_zelvomhdr;
  uint32_t ip_zelvomhdr;        /* network order */
  uint32_t pid_zelvomhdr;
  uint32_t w60_zelvomhdr;
  uint32_t mkey2_zelvomhdr;
  uint32_t btime2_zelvomhdr[2];
} zelvomhdr;
ZELVO_WIRE_ASSERT(sizeof(zelvomhdr) == 76, "zelvomhdr size");
ZELVO_WIRE_ASSERT(offsetof(zelvomhdr, admno_zelvomhdr) == 24, "zelvomhdr admno");
ZELVO_WIRE_ASSERT(offsetof(zelvomhdr, ip_zelvomhdr) == 52, "zelvomhdr ip");
ZELVO_WIRE_ASSERT(offsetof(zelvomhdr, btime2_zelvomhdr) == 68, "zelvomhdr btime copy");

/* Fragment header: directly after the message header. */
typedef struct zelvofhdr {
  uint8_t ftype_zelvofhdr;      /* 1 admin, 2 data */
  uint8_t contents_zelvofhdr;
  uint16_t seqn_zelvofhdr;
  uint16_t first_seqn_zelvofhdr;
  uint16_t w6_zelvofhdr;
  uint32_t flen_zelvofhdr;
  uint32_t ulen_zelvofhdr;
  uint32_t ddplen_zelvofhdr;
  uint16_t immdlen_zelvofhdr;
  uint16_t fragno_zelvofhdr;
  uint16_t tot_frags_zelvofhdr;
  uint16_t w26_zelvofhdr;
} zelvofhdr;
ZELVO_WIRE_ASSERT(sizeof(zelvofhdr) == 28, "zelvofhdr size");
ZELVO_WIRE_ASSERT(offsetof(zelvofhdr, flen_zelvofhdr) == 8, "zelvofhdr flen");
ZELVO_WIRE_ASSERT(offsetof(zelvofhdr, tot_frags_zelvofhdr) == 24, "zelvofhdr tot_frags");

#define ZELVO_FTYPE_ADMIN 1
#define ZELVO_FTYPE_DATA 2

/* Admin message header; the body of its kind follows. */
typedef struct zelvomadm_hdr {
  uint32_t estr_zelvomadm;
  uint16_t kind_zelvomadm;      /* 1..32 */
  uint16_t pad_zelvomadm;
  uint32_t admno_zelvomadm;     /* destination context */
  uint32_t w12_zelvomadm;
} zelvomadm_hdr;
ZELVO_WIRE_ASSERT(sizeof(zelvomadm_hdr) == 16, "zelvomadm_hdr size");

/* Client id as carried in connect messages (the first 16 bytes of the
 * client id that context creation hands out). */
typedef struct zelvowcid {
  uint32_t ospid_zelvocid;
  uint32_t admno_zelvocid;
  uint32_t ip_zelvocid;         /* network order */
  uint16_t port_zelvocid;       /* network order */
  uint16_t pport_zelvocid;      /* network order */
} zelvowcid;
ZELVO_WIRE_ASSERT(sizeof(zelvowcid) == 16, "zelvowcid size");

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_WIRE_H */
