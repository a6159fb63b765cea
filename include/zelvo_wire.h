/*
 * Wire structures of the messaging library.
 *
 * Every structure here crosses the network or is handed by the client to its
 * peers. Each is written in the byte order of the host that writes it and
 * begins (directly or through its enclosing structure) with the byte-order
 * marker ZELVO_ESTR. A reader converts a structure of the other order by
 * reversing each u16, u32 and u64 field by itself; u8 fields, byte arrays,
 * gaps, IPv4 addresses, UDP ports and mask lengths are never converted
 * (addresses and ports travel in network order, as in socket addresses).
 * Every u64 field sits at a multiple of 8 from the start of the top-level
 * structure that carries it.
 *
 * Field names ending in a number (w18, b20) name a field by its offset: w for
 * a converted word, b for bytes that are never converted.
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

/* Offset check of one field. */
#define ZELVO_WIRE_OFF(T, f, o) ZELVO_WIRE_ASSERT(offsetof(T, f) == (o), #T " " #f)

#define ZELVO_ESTR 0x01020304u         /* byte-order marker as written */
#define ZELVO_ESTR_SWAPPED 0x04030201u /* the marker of the other byte order */
#define ZELVO_MHDR_MAGIC 0x4E4F524Du   /* "NORM" */
#define ZELVO_ID_MAGIC 0x4C89u         /* port id magic */
#define ZELVO_MAXPT 4                  /* addresses of an aggregated port */

/* ------------------------------------------------------------------------
 * Named field types. Each has its own converter; the width is all that
 * conversion needs to know of them.
 */
typedef uint32_t zelvosconno;   /* connection number of the connecting side */
typedef uint32_t zelvoaconno;   /* connection number of the accepting side */
typedef uint32_t zelvoptno;     /* port number */
typedef uint32_t zelvoadmno;    /* admin number of a context */
typedef uint16_t zelvoseqno;    /* sequence number */
typedef uint16_t zelvofragno;   /* fragment number or count */
typedef uint16_t zelvocreno;    /* credit shift */
typedef uint16_t zelvorgnno;    /* region number */
typedef uint32_t ub4_a2[2];     /* two u32 */
typedef uint32_t ub4_a8[8];     /* eight u32 */

/* Key record: two u64. */
typedef struct zelkey {
  uint64_t key1_zelkey;
  uint64_t key2_zelkey;
} zelkey;
ZELVO_WIRE_ASSERT(sizeof(zelkey) == 16, "zelkey size");
ZELVO_WIRE_OFF(zelkey, key2_zelkey, 8);

/* ------------------------------------------------------------------------
 * Ids.
 */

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
ZELVO_WIRE_OFF(zelvoaggpid, proto_zelvoaggpid, 1);
ZELVO_WIRE_OFF(zelvoaggpid, mtu_zelvoaggpid, 2);
ZELVO_WIRE_OFF(zelvoaggpid, ip_zelvoaggpid, 4);
ZELVO_WIRE_OFF(zelvoaggpid, port_zelvoaggpid, 20);
ZELVO_WIRE_OFF(zelvoaggpid, mask_zelvoaggpid, 28);

/* Port id: handed by the client to its peers. */
typedef struct zelvoid {
  uint32_t estr_zelvoid;
  uint8_t vers_zelvoid;         /* 0 */
  uint8_t conproto_zelvoid;     /* 1 */
  uint16_t magic_zelvoid;       /* ZELVO_ID_MAGIC */
  zelvoptno ptno_zelvoid;
  zelvoadmno admno_zelvoid;
  uint32_t pid_zelvoid;
  uint32_t flags_zelvoid;       /* 0x8 monitor on, 0x1000000 RPC port */
  uint32_t pad1_zelvoid;
  uint32_t pad2_zelvoid;
  zelvoaggpid aggpid_zelvoid;   /* the owning context's admin port */
} zelvoid;
ZELVO_WIRE_ASSERT(sizeof(zelvoid) == 64, "zelvoid size");
ZELVO_WIRE_OFF(zelvoid, vers_zelvoid, 4);
ZELVO_WIRE_OFF(zelvoid, conproto_zelvoid, 5);
ZELVO_WIRE_OFF(zelvoid, magic_zelvoid, 6);
ZELVO_WIRE_OFF(zelvoid, ptno_zelvoid, 8);
ZELVO_WIRE_OFF(zelvoid, admno_zelvoid, 12);
ZELVO_WIRE_OFF(zelvoid, pid_zelvoid, 16);
ZELVO_WIRE_OFF(zelvoid, flags_zelvoid, 20);
ZELVO_WIRE_OFF(zelvoid, pad1_zelvoid, 24);
ZELVO_WIRE_OFF(zelvoid, pad2_zelvoid, 28);
ZELVO_WIRE_OFF(zelvoid, aggpid_zelvoid, 32);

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
ZELVO_WIRE_ASSERT(sizeof(zelvoepent) == 8, "zelvoepent size");
ZELVO_WIRE_OFF(zelvoepent, mask_zelvoepent, 4);
ZELVO_WIRE_ASSERT(sizeof(zelvoepid) == 40, "zelvoepid size");
ZELVO_WIRE_OFF(zelvoepid, ent_zelvoepid, 4);
ZELVO_WIRE_OFF(zelvoepid, cnt_zelvoepid, 36);
ZELVO_WIRE_OFF(zelvoepid, pad1_zelvoepid, 37);
ZELVO_WIRE_OFF(zelvoepid, pad2_zelvoepid, 38);

/* Client id as carried in connect messages: the first 16 bytes of the
 * client id that context creation hands out. Address and ports are in
 * network order and never converted. */
typedef struct zelvowcid {
  uint32_t ospid_zelvocid;
  zelvoadmno admno_zelvocid;
  uint32_t ip_zelvocid;         /* network order */
  uint16_t port_zelvocid;       /* network order */
  uint16_t pport_zelvocid;      /* network order */
} zelvowcid;
ZELVO_WIRE_ASSERT(sizeof(zelvowcid) == 16, "zelvowcid size");
ZELVO_WIRE_OFF(zelvowcid, admno_zelvocid, 4);
ZELVO_WIRE_OFF(zelvowcid, ip_zelvocid, 8);
ZELVO_WIRE_OFF(zelvowcid, port_zelvocid, 12);
ZELVO_WIRE_OFF(zelvowcid, pport_zelvocid, 14);

/* Buffer id: describes a prepared piece of a memory region to a peer. */
typedef struct zelvobid {
  uint32_t estr_zelvobid;
  uint8_t vers_zelvobid;
  uint8_t flags_zelvobid;
  uint16_t locator_zelvobid;
  uint64_t zkey_zelvobid;
  zelvoadmno admno_zelvobid;
  uint32_t crepid_zelvobid;
  uint16_t pad1_zelvobid;
  uint8_t mupdproto_zelvobid;
  uint8_t pad2_zelvobid;
  uint16_t seqno_zelvobid;
  zelvorgnno rgnno_zelvobid;
  zelvoaggpid aggpid_zelvobid;
} zelvobid;
ZELVO_WIRE_ASSERT(sizeof(zelvobid) == 64, "zelvobid size");
ZELVO_WIRE_OFF(zelvobid, vers_zelvobid, 4);
ZELVO_WIRE_OFF(zelvobid, flags_zelvobid, 5);
ZELVO_WIRE_OFF(zelvobid, locator_zelvobid, 6);
ZELVO_WIRE_OFF(zelvobid, zkey_zelvobid, 8);
ZELVO_WIRE_OFF(zelvobid, admno_zelvobid, 16);
ZELVO_WIRE_OFF(zelvobid, crepid_zelvobid, 20);
ZELVO_WIRE_OFF(zelvobid, pad1_zelvobid, 24);
ZELVO_WIRE_OFF(zelvobid, mupdproto_zelvobid, 26);
ZELVO_WIRE_OFF(zelvobid, pad2_zelvobid, 27);
ZELVO_WIRE_OFF(zelvobid, seqno_zelvobid, 28);
ZELVO_WIRE_OFF(zelvobid, rgnno_zelvobid, 30);
ZELVO_WIRE_OFF(zelvobid, aggpid_zelvobid, 32);

/* ------------------------------------------------------------------------
 * Datagram headers.
 */

/* Message header: the first bytes of every datagram. The words at 32 and 48
 * carry the two halves of a region key in region updates. */
typedef struct zelvomhdr {
  uint32_t estr_zelvomhdr;
  ub4_a2 btime_zelvomhdr;       /* sender's clock: low word, high word */
  uint32_t magic_zelvomhdr;     /* ZELVO_MHDR_MAGIC */
  uint8_t flgs_zelvomhdr;       /* 0x4 monitor on, 0x1 retry */
  uint8_t vers_zelvomhdr;
  uint16_t w18_zelvomhdr;
  uint8_t xcnt_zelvomhdr[4];    /* transmissions of a data fragment per path */
  zelvoadmno admno_zelvomhdr;
  zelvosconno sconno_zelvomhdr;
  uint32_t bsconno_zelvomhdr;   /* piggy-backed ack connection; mkey1 / id1 */
  uint16_t locator_zelvomhdr;
  uint16_t w38_zelvomhdr;
  uint32_t acno_zelvomhdr;
  zelvorgnno rgnid_zelvomhdr;
  uint16_t bseqno_zelvomhdr;
  uint32_t acqn_zelvomhdr;      /* piggy-backed ack sequence; mkey2 / id2 */
  uint32_t ip_zelvomhdr;        /* network order */
  uint32_t pid_zelvomhdr;
  uint32_t pad_zelvomhdr;
  uint32_t pad5_zelvomhdr;
  ub4_a2 etime_zelvomhdr;       /* copy of btime */
} zelvomhdr;
ZELVO_WIRE_ASSERT(sizeof(zelvomhdr) == 76, "zelvomhdr size");
ZELVO_WIRE_OFF(zelvomhdr, btime_zelvomhdr, 4);
ZELVO_WIRE_OFF(zelvomhdr, magic_zelvomhdr, 12);
ZELVO_WIRE_OFF(zelvomhdr, flgs_zelvomhdr, 16);
ZELVO_WIRE_OFF(zelvomhdr, vers_zelvomhdr, 17);
ZELVO_WIRE_OFF(zelvomhdr, w18_zelvomhdr, 18);
ZELVO_WIRE_OFF(zelvomhdr, xcnt_zelvomhdr, 20);
ZELVO_WIRE_OFF(zelvomhdr, admno_zelvomhdr, 24);
ZELVO_WIRE_OFF(zelvomhdr, sconno_zelvomhdr, 28);
ZELVO_WIRE_OFF(zelvomhdr, bsconno_zelvomhdr, 32);
ZELVO_WIRE_OFF(zelvomhdr, locator_zelvomhdr, 36);
ZELVO_WIRE_OFF(zelvomhdr, w38_zelvomhdr, 38);
ZELVO_WIRE_OFF(zelvomhdr, acno_zelvomhdr, 40);
ZELVO_WIRE_OFF(zelvomhdr, rgnid_zelvomhdr, 44);
ZELVO_WIRE_OFF(zelvomhdr, bseqno_zelvomhdr, 46);
ZELVO_WIRE_OFF(zelvomhdr, acqn_zelvomhdr, 48);
ZELVO_WIRE_OFF(zelvomhdr, ip_zelvomhdr, 52);
ZELVO_WIRE_OFF(zelvomhdr, pid_zelvomhdr, 56);
ZELVO_WIRE_OFF(zelvomhdr, pad_zelvomhdr, 60);
ZELVO_WIRE_OFF(zelvomhdr, pad5_zelvomhdr, 64);
ZELVO_WIRE_OFF(zelvomhdr, etime_zelvomhdr, 68);

#define ZELVOMHDR_FLG_RETRY 0x1u  /* a data fragment sent before */
#define ZELVOMHDR_FLG_ANT 0x4u    /* the sender runs the health monitor */

/* Fragment header: directly after the message header. */
typedef struct zelvofhdr {
  uint8_t ftype_zelvofhdr;      /* 1 admin, 2 data */
  uint8_t contents_zelvofhdr;   /* slot set of the message */
  zelvoseqno seqn_zelvofhdr;
  zelvoseqno first_seqn_zelvofhdr;
  uint16_t w6_zelvofhdr;
  uint32_t flen_zelvofhdr;
  uint32_t ulen_zelvofhdr;
  uint32_t ddplen_zelvofhdr;
  uint16_t immdlen_zelvofhdr;
  zelvofragno fragno_zelvofhdr;
  zelvofragno tot_frags_zelvofhdr;
  uint16_t w26_zelvofhdr;
} zelvofhdr;
ZELVO_WIRE_ASSERT(sizeof(zelvofhdr) == 28, "zelvofhdr size");
ZELVO_WIRE_OFF(zelvofhdr, contents_zelvofhdr, 1);
ZELVO_WIRE_OFF(zelvofhdr, seqn_zelvofhdr, 2);
ZELVO_WIRE_OFF(zelvofhdr, first_seqn_zelvofhdr, 4);
ZELVO_WIRE_OFF(zelvofhdr, w6_zelvofhdr, 6);
ZELVO_WIRE_OFF(zelvofhdr, flen_zelvofhdr, 8);
ZELVO_WIRE_OFF(zelvofhdr, ulen_zelvofhdr, 12);
ZELVO_WIRE_OFF(zelvofhdr, ddplen_zelvofhdr, 16);
ZELVO_WIRE_OFF(zelvofhdr, immdlen_zelvofhdr, 20);
ZELVO_WIRE_OFF(zelvofhdr, fragno_zelvofhdr, 22);
ZELVO_WIRE_OFF(zelvofhdr, tot_frags_zelvofhdr, 24);
ZELVO_WIRE_OFF(zelvofhdr, w26_zelvofhdr, 26);

#define ZELVO_FTYPE_ADMIN 1
#define ZELVO_FTYPE_DATA 2

/* ------------------------------------------------------------------------
 * Admin messages: a 16-byte header, then the body of its kind.
 */
typedef struct zelvomadm_hdr {
  uint32_t estr_zelvomadm;
  uint16_t kind_zelvomadm;      /* 1..32 */
  uint16_t pad_zelvomadm;       /* 0 */
  zelvoadmno admno_zelvomadm;   /* destination context */
  uint32_t w12_zelvomadm;       /* 0 */
} zelvomadm_hdr;
ZELVO_WIRE_ASSERT(sizeof(zelvomadm_hdr) == 16, "zelvomadm_hdr size");
ZELVO_WIRE_OFF(zelvomadm_hdr, kind_zelvomadm, 4);
ZELVO_WIRE_OFF(zelvomadm_hdr, pad_zelvomadm, 6);
ZELVO_WIRE_OFF(zelvomadm_hdr, admno_zelvomadm, 8);
ZELVO_WIRE_OFF(zelvomadm_hdr, w12_zelvomadm, 12);

/* Admin kinds. 5, 8, 9, 16 and 24 have no body and are not used. */
#define ZELVOMADM_CON 1        /* connect request, connect protocol 0 */
#define ZELVOMADM_CNC 2        /* close from the connecting side */
#define ZELVOMADM_CNI 3        /* connection invalid */
#define ZELVOMADM_DCTX 4       /* request to dump the context */
#define ZELVOMADM_POST 6       /* post (wake-up) */
#define ZELVOMADM_RPLY 7       /* reply to a process or port query */
#define ZELVOMADM_ACNC 10      /* close from the accepting side */
#define ZELVOMADM_ACK 11       /* acknowledgement */
#define ZELVOMADM_APT 12       /* accept, connect protocol 0 */
#define ZELVOMADM_ACNI 13      /* accept number invalid */
#define ZELVOMADM_CNR 14       /* connection refused */
#define ZELVOMADM_CD 15        /* connection closed */
#define ZELVOMADM_PTI 17       /* port invalid */
#define ZELVOMADM_QRY 18       /* process or port query */
#define ZELVOMADM_SCHG 19      /* interface status change */
#define ZELVOMADM_HB 20        /* heart beat */
#define ZELVOMADM_DMSG 21      /* request to dump a sent message */
#define ZELVOMADM_CQRY 22      /* connection query */
#define ZELVOMADM_CRESP 23     /* connection query response */
#define ZELVOMADM_HBR 25       /* heart-beat response */
#define ZELVOMADM_RDMAQRY 26   /* RDMA key query */
#define ZELVOMADM_RDMARESP 27  /* RDMA key response */
#define ZELVOMADM_CONU 28      /* connect request, connect protocol 1 */
#define ZELVOMADM_CONR 29      /* memory-copy connect to a region */
#define ZELVOMADM_APTU 30      /* accept, connect protocol 1 */
#define ZELVOMADM_APTR 31      /* memory-copy accept */
#define ZELVOMADM_CPNG 32      /* keep-alive ping */
#define ZELVOMADM_MAXKIND 32

/* Kind 1: connect request. */
typedef struct zelvomcon {
  zelvoptno ptno_zelvomcon;     /* target port number */
  zelvosconno sconno_zelvomcon;
  zelvoaggpid aggpid_zelvomcon; /* the sender's admin port */
  uint8_t rdma_zelvomcon;
  uint8_t b41_zelvomcon;
  zelvorgnno rgnno_zelvomcon;
  zelvoadmno admno_zelvomcon;   /* the sender's */
  zelvocreno creno_zelvomcon;   /* window credit shift */
  uint16_t w50_zelvomcon;
  uint32_t fragsz_zelvomcon;
  uint16_t fseqno_zelvomcon;    /* first sequence number */
  uint16_t w58_zelvomcon;
  zelvowcid cid_zelvomcon;      /* the sender context's client id */
  uint8_t cidx_zelvomcon[8];    /* the 8 client-id bytes after it */
  ub4_a2 crtime_zelvomcon;      /* connect request time */
  zelvoid id_zelvomcon;         /* port id of the sender context's admin port */
  uint32_t w156_zelvomcon[5];
  ub4_a8 w176_zelvomcon;
} zelvomcon;
ZELVO_WIRE_ASSERT(sizeof(zelvomcon) == 208, "zelvomcon size");
ZELVO_WIRE_OFF(zelvomcon, sconno_zelvomcon, 4);
ZELVO_WIRE_OFF(zelvomcon, aggpid_zelvomcon, 8);
ZELVO_WIRE_OFF(zelvomcon, rdma_zelvomcon, 40);
ZELVO_WIRE_OFF(zelvomcon, b41_zelvomcon, 41);
ZELVO_WIRE_OFF(zelvomcon, rgnno_zelvomcon, 42);
ZELVO_WIRE_OFF(zelvomcon, admno_zelvomcon, 44);
ZELVO_WIRE_OFF(zelvomcon, creno_zelvomcon, 48);
ZELVO_WIRE_OFF(zelvomcon, w50_zelvomcon, 50);
ZELVO_WIRE_OFF(zelvomcon, fragsz_zelvomcon, 52);
ZELVO_WIRE_OFF(zelvomcon, fseqno_zelvomcon, 56);
ZELVO_WIRE_OFF(zelvomcon, w58_zelvomcon, 58);
ZELVO_WIRE_OFF(zelvomcon, cid_zelvomcon, 60);
ZELVO_WIRE_OFF(zelvomcon, cidx_zelvomcon, 76);
ZELVO_WIRE_OFF(zelvomcon, crtime_zelvomcon, 84);
ZELVO_WIRE_OFF(zelvomcon, id_zelvomcon, 92);
ZELVO_WIRE_OFF(zelvomcon, w156_zelvomcon, 156);
ZELVO_WIRE_OFF(zelvomcon, w176_zelvomcon, 176);

/* Kind 2: close from the connecting side. */
typedef struct zelvomcnc {
  zelvoaconno aconno_zelvomcnc;
  zelvosconno sconno_zelvomcnc;
  zelvoseqno lseqno_zelvomcnc;  /* last sequence number sent */
  uint16_t w10_zelvomcnc;       /* 0 */
} zelvomcnc;
ZELVO_WIRE_ASSERT(sizeof(zelvomcnc) == 12, "zelvomcnc size");
ZELVO_WIRE_OFF(zelvomcnc, sconno_zelvomcnc, 4);
ZELVO_WIRE_OFF(zelvomcnc, lseqno_zelvomcnc, 8);
ZELVO_WIRE_OFF(zelvomcnc, w10_zelvomcnc, 10);

/* Kind 3: connection invalid. */
typedef struct zelvomcni {
  uint8_t flag_zelvomcni;       /* 1 for a memory-copy connection */
  uint8_t b1_zelvomcni;
  uint16_t w2_zelvomcni;
  zelvosconno sconno_zelvomcni;
  zelvoaconno aconno_zelvomcni;
  zelvoadmno admno_zelvomcni;   /* the sender's */
} zelvomcni;
ZELVO_WIRE_ASSERT(sizeof(zelvomcni) == 16, "zelvomcni size");
ZELVO_WIRE_OFF(zelvomcni, b1_zelvomcni, 1);
ZELVO_WIRE_OFF(zelvomcni, w2_zelvomcni, 2);
ZELVO_WIRE_OFF(zelvomcni, sconno_zelvomcni, 4);
ZELVO_WIRE_OFF(zelvomcni, aconno_zelvomcni, 8);
ZELVO_WIRE_OFF(zelvomcni, admno_zelvomcni, 12);

/* Kind 4: request to dump the context. */
typedef struct zelvomdctx {
  zelvoaconno aconno_zelvomdctx;
  zelvosconno sconno_zelvomdctx;
} zelvomdctx;
ZELVO_WIRE_ASSERT(sizeof(zelvomdctx) == 8, "zelvomdctx size");
ZELVO_WIRE_OFF(zelvomdctx, sconno_zelvomdctx, 4);

/* Kind 6: post. */
typedef struct zelvompost {
  uint32_t w0_zelvompost;
  uint32_t w4_zelvompost;
  uint64_t w8_zelvompost;
  uint64_t w16_zelvompost;
} zelvompost;
ZELVO_WIRE_ASSERT(sizeof(zelvompost) == 24, "zelvompost size");
ZELVO_WIRE_OFF(zelvompost, w4_zelvompost, 4);
ZELVO_WIRE_OFF(zelvompost, w8_zelvompost, 8);
ZELVO_WIRE_OFF(zelvompost, w16_zelvompost, 16);

/* Kind 7: reply to a process or port query. */
typedef struct zelvomrply {
  zelvoaconno aconno_zelvomrply;
  uint32_t status_zelvomrply;
} zelvomrply;
ZELVO_WIRE_ASSERT(sizeof(zelvomrply) == 8, "zelvomrply size");
ZELVO_WIRE_OFF(zelvomrply, status_zelvomrply, 4);

/* Kind 10: close from the accepting side. */
typedef struct zelvomacnc {
  zelvosconno sconno_zelvomacnc;
} zelvomacnc;
ZELVO_WIRE_ASSERT(sizeof(zelvomacnc) == 4, "zelvomacnc size");

/* Kind 11: acknowledgement. */
typedef struct zelvomack {
  uint64_t w0_zelvomack[4];
  uint8_t mcpy_zelvomack;       /* memory-copy selector */
  uint8_t b33_zelvomack;
  zelvoseqno ackseq_zelvomack;  /* acknowledged sequence number */
  zelvosconno sconno_zelvomack;
  uint32_t w40_zelvomack[8];
} zelvomack;
ZELVO_WIRE_ASSERT(sizeof(zelvomack) == 72, "zelvomack size");
ZELVO_WIRE_OFF(zelvomack, mcpy_zelvomack, 32);
ZELVO_WIRE_OFF(zelvomack, b33_zelvomack, 33);
ZELVO_WIRE_OFF(zelvomack, ackseq_zelvomack, 34);
ZELVO_WIRE_OFF(zelvomack, sconno_zelvomack, 36);
ZELVO_WIRE_OFF(zelvomack, w40_zelvomack, 40);

/* Kind 12: accept, connect protocol 0. */
typedef struct zelvomapt {
  zelkey key_zelvomapt;
  uint8_t rdma_zelvomapt;
  uint8_t b17_zelvomapt;
  uint16_t w18_zelvomapt;       /* 3 as written */
  uint32_t w20_zelvomapt;
  zelvosconno sconno_zelvomapt;
  zelvoaconno aconno_zelvomapt;
  zelvoaggpid aggpid_zelvomapt; /* the accepting port */
  ub4_a2 w64_zelvomapt;
  ub4_a2 w72_zelvomapt;
  uint8_t b80_zelvomapt;
  uint8_t b81_zelvomapt;
  uint16_t w82_zelvomapt;
  uint32_t w84_zelvomapt;
} zelvomapt;
ZELVO_WIRE_ASSERT(sizeof(zelvomapt) == 88, "zelvomapt size");
ZELVO_WIRE_OFF(zelvomapt, rdma_zelvomapt, 16);
ZELVO_WIRE_OFF(zelvomapt, b17_zelvomapt, 17);
ZELVO_WIRE_OFF(zelvomapt, w18_zelvomapt, 18);
ZELVO_WIRE_OFF(zelvomapt, w20_zelvomapt, 20);
ZELVO_WIRE_OFF(zelvomapt, sconno_zelvomapt, 24);
ZELVO_WIRE_OFF(zelvomapt, aconno_zelvomapt, 28);
ZELVO_WIRE_OFF(zelvomapt, aggpid_zelvomapt, 32);
ZELVO_WIRE_OFF(zelvomapt, w64_zelvomapt, 64);
ZELVO_WIRE_OFF(zelvomapt, w72_zelvomapt, 72);
ZELVO_WIRE_OFF(zelvomapt, b80_zelvomapt, 80);
ZELVO_WIRE_OFF(zelvomapt, b81_zelvomapt, 81);
ZELVO_WIRE_OFF(zelvomapt, w82_zelvomapt, 82);
ZELVO_WIRE_OFF(zelvomapt, w84_zelvomapt, 84);

/* Kind 13: accept number invalid. */
typedef struct zelvomacni {
  zelvosconno sconno_zelvomacni;
  zelvoadmno admno_zelvomacni;  /* the sender's */
  zelvoaconno aconno_zelvomacni;
  uint8_t mcpy_zelvomacni;      /* 1 for a memory-copy connection */
  uint8_t b13_zelvomacni;
  uint16_t w14_zelvomacni;
  uint16_t w16_zelvomacni;
  uint8_t b18_zelvomacni;
  uint8_t b19_zelvomacni;
  zelvofhdr fhdr_zelvomacni;    /* the fragment that named the accept number */
} zelvomacni;
ZELVO_WIRE_ASSERT(sizeof(zelvomacni) == 48, "zelvomacni size");
ZELVO_WIRE_OFF(zelvomacni, admno_zelvomacni, 4);
ZELVO_WIRE_OFF(zelvomacni, aconno_zelvomacni, 8);
ZELVO_WIRE_OFF(zelvomacni, mcpy_zelvomacni, 12);
ZELVO_WIRE_OFF(zelvomacni, b13_zelvomacni, 13);
ZELVO_WIRE_OFF(zelvomacni, w14_zelvomacni, 14);
ZELVO_WIRE_OFF(zelvomacni, w16_zelvomacni, 16);
ZELVO_WIRE_OFF(zelvomacni, b18_zelvomacni, 18);
ZELVO_WIRE_OFF(zelvomacni, b19_zelvomacni, 19);
ZELVO_WIRE_OFF(zelvomacni, fhdr_zelvomacni, 20);

/* Kind 14: connection refused. */
typedef struct zelvomcnr {
  uint8_t sel_zelvomcnr;        /* 0: a user connection */
  uint8_t b1_zelvomcnr;
  uint16_t w2_zelvomcnr;
  zelvosconno conno_zelvomcnr;
} zelvomcnr;
ZELVO_WIRE_ASSERT(sizeof(zelvomcnr) == 8, "zelvomcnr size");
ZELVO_WIRE_OFF(zelvomcnr, b1_zelvomcnr, 1);
ZELVO_WIRE_OFF(zelvomcnr, w2_zelvomcnr, 2);
ZELVO_WIRE_OFF(zelvomcnr, conno_zelvomcnr, 4);

/* Kind 15: connection closed. */
typedef struct zelvomcd {
  zelvosconno sconno_zelvomcd;
} zelvomcd;
ZELVO_WIRE_ASSERT(sizeof(zelvomcd) == 4, "zelvomcd size");

/* Kind 17: port invalid. */
typedef struct zelvompti {
  zelvoptno ptno_zelvompti;
} zelvompti;
ZELVO_WIRE_ASSERT(sizeof(zelvompti) == 4, "zelvompti size");

/* Kind 18: process or port query. */
typedef struct zelvomqry {
  uint32_t pid_zelvomqry;       /* process to test */
  zelvoaconno aconno_zelvomqry;
  zelvoaggpid aggpid_zelvomqry; /* the asking context's admin port */
  zelvoadmno admno_zelvomqry;   /* the asking context's */
} zelvomqry;
ZELVO_WIRE_ASSERT(sizeof(zelvomqry) == 44, "zelvomqry size");
ZELVO_WIRE_OFF(zelvomqry, aconno_zelvomqry, 4);
ZELVO_WIRE_OFF(zelvomqry, aggpid_zelvomqry, 8);
ZELVO_WIRE_OFF(zelvomqry, admno_zelvomqry, 40);

/* Kind 19: interface status change. */
typedef struct zelvomschg {
  uint32_t net_zelvomschg;
  uint16_t station_zelvomschg;
  uint16_t status_zelvomschg;   /* 1 up, 2 down */
} zelvomschg;
ZELVO_WIRE_ASSERT(sizeof(zelvomschg) == 8, "zelvomschg size");
ZELVO_WIRE_OFF(zelvomschg, station_zelvomschg, 4);
ZELVO_WIRE_OFF(zelvomschg, status_zelvomschg, 6);

/* Kind 20: heart beat. Station and meaidx are two u16, not one u32. */
typedef struct zelvomhb {
  zelvoadmno admno_zelvomhb;    /* the sender's */
  zelvoseqno useqno_zelvomhb;
  uint8_t b6_zelvomhb[2];
  zelvoptno ptno_zelvomhb;      /* destination port number */
  uint32_t net_zelvomhb;
  uint16_t station_zelvomhb;
  uint16_t meaidx_zelvomhb;
  uint8_t pathidx_zelvomhb;
  uint8_t maskbits_zelvomhb;
  uint16_t w22_zelvomhb;
  uint32_t w24_zelvomhb;
} zelvomhb;
ZELVO_WIRE_ASSERT(sizeof(zelvomhb) == 28, "zelvomhb size");
ZELVO_WIRE_OFF(zelvomhb, useqno_zelvomhb, 4);
ZELVO_WIRE_OFF(zelvomhb, b6_zelvomhb, 6);
ZELVO_WIRE_OFF(zelvomhb, ptno_zelvomhb, 8);
ZELVO_WIRE_OFF(zelvomhb, net_zelvomhb, 12);
ZELVO_WIRE_OFF(zelvomhb, station_zelvomhb, 16);
ZELVO_WIRE_OFF(zelvomhb, meaidx_zelvomhb, 18);
ZELVO_WIRE_OFF(zelvomhb, pathidx_zelvomhb, 20);
ZELVO_WIRE_OFF(zelvomhb, maskbits_zelvomhb, 21);
ZELVO_WIRE_OFF(zelvomhb, w22_zelvomhb, 22);
ZELVO_WIRE_OFF(zelvomhb, w24_zelvomhb, 24);

/* Kind 21: request to dump a sent message. */
typedef struct zelvomdmsg {
  zelvoaconno aconno_zelvomdmsg;
  zelvosconno sconno_zelvomdmsg;
  zelvoseqno seqno_zelvomdmsg;
  uint16_t w10_zelvomdmsg;
} zelvomdmsg;
ZELVO_WIRE_ASSERT(sizeof(zelvomdmsg) == 12, "zelvomdmsg size");
ZELVO_WIRE_OFF(zelvomdmsg, sconno_zelvomdmsg, 4);
ZELVO_WIRE_OFF(zelvomdmsg, seqno_zelvomdmsg, 8);
ZELVO_WIRE_OFF(zelvomdmsg, w10_zelvomdmsg, 10);

/* Kind 22: connection query. */
typedef struct zelvomcqry {
  zelvoadmno admno0_zelvomcqry;
  zelvoadmno admno4_zelvomcqry;
  uint32_t w8_zelvomcqry;
  uint32_t w12_zelvomcqry;
  zelvoaggpid aggpid_zelvomcqry;
} zelvomcqry;
ZELVO_WIRE_ASSERT(sizeof(zelvomcqry) == 48, "zelvomcqry size");
ZELVO_WIRE_OFF(zelvomcqry, admno4_zelvomcqry, 4);
ZELVO_WIRE_OFF(zelvomcqry, w8_zelvomcqry, 8);
ZELVO_WIRE_OFF(zelvomcqry, w12_zelvomcqry, 12);
ZELVO_WIRE_OFF(zelvomcqry, aggpid_zelvomcqry, 16);

/* Kind 23: connection query response. */
typedef struct zelvomcresp {
  zelvoadmno sadm_zelvomcresp;
  zelvoadmno aadm_zelvomcresp;
  uint32_t sconno_zelvomcresp;
  uint32_t aconno_zelvomcresp;
  uint32_t alive_zelvomcresp;
} zelvomcresp;
ZELVO_WIRE_ASSERT(sizeof(zelvomcresp) == 20, "zelvomcresp size");
ZELVO_WIRE_OFF(zelvomcresp, aadm_zelvomcresp, 4);
ZELVO_WIRE_OFF(zelvomcresp, sconno_zelvomcresp, 8);
ZELVO_WIRE_OFF(zelvomcresp, aconno_zelvomcresp, 12);
ZELVO_WIRE_OFF(zelvomcresp, alive_zelvomcresp, 16);

/* Kind 25: heart-beat response. Station and meaidx are two u16. */
typedef struct zelvomhbr {
  zelvoseqno useqno_zelvomhbr;
  uint8_t b2_zelvomhbr[2];
  zelvoptno ptno_zelvomhbr;
  uint32_t net_zelvomhbr;
  uint16_t station_zelvomhbr;
  uint16_t meaidx_zelvomhbr;
  uint8_t pathidx_zelvomhbr;
  uint8_t b17_zelvomhbr;
  uint16_t w18_zelvomhbr;
  uint32_t w20_zelvomhbr;
} zelvomhbr;
ZELVO_WIRE_ASSERT(sizeof(zelvomhbr) == 24, "zelvomhbr size");
ZELVO_WIRE_OFF(zelvomhbr, b2_zelvomhbr, 2);
ZELVO_WIRE_OFF(zelvomhbr, ptno_zelvomhbr, 4);
ZELVO_WIRE_OFF(zelvomhbr, net_zelvomhbr, 8);
ZELVO_WIRE_OFF(zelvomhbr, station_zelvomhbr, 12);
ZELVO_WIRE_OFF(zelvomhbr, meaidx_zelvomhbr, 14);
ZELVO_WIRE_OFF(zelvomhbr, pathidx_zelvomhbr, 16);
ZELVO_WIRE_OFF(zelvomhbr, b17_zelvomhbr, 17);
ZELVO_WIRE_OFF(zelvomhbr, w18_zelvomhbr, 18);
ZELVO_WIRE_OFF(zelvomhbr, w20_zelvomhbr, 20);

/* Kind 26: RDMA key query. */
typedef struct zelvordmaqry {
  zelvoadmno admno0_zelvordmaqry;
  zelvoadmno admno4_zelvordmaqry;
  zelvorgnno rgnno_zelvordmaqry;
  uint16_t w10_zelvordmaqry[3];
  uint32_t w16_zelvordmaqry[4];
  uint8_t b32_zelvordmaqry;
  uint8_t b33_zelvordmaqry;
  uint16_t w34_zelvordmaqry;
  uint32_t w36_zelvordmaqry;
  uint64_t key_zelvordmaqry;
  zelvoaggpid aggpid_zelvordmaqry;
} zelvordmaqry;
ZELVO_WIRE_ASSERT(sizeof(zelvordmaqry) == 80, "zelvordmaqry size");
ZELVO_WIRE_OFF(zelvordmaqry, admno4_zelvordmaqry, 4);
ZELVO_WIRE_OFF(zelvordmaqry, rgnno_zelvordmaqry, 8);
ZELVO_WIRE_OFF(zelvordmaqry, w10_zelvordmaqry, 10);
ZELVO_WIRE_OFF(zelvordmaqry, w16_zelvordmaqry, 16);
ZELVO_WIRE_OFF(zelvordmaqry, b32_zelvordmaqry, 32);
ZELVO_WIRE_OFF(zelvordmaqry, b33_zelvordmaqry, 33);
ZELVO_WIRE_OFF(zelvordmaqry, w34_zelvordmaqry, 34);
ZELVO_WIRE_OFF(zelvordmaqry, w36_zelvordmaqry, 36);
ZELVO_WIRE_OFF(zelvordmaqry, key_zelvordmaqry, 40);
ZELVO_WIRE_OFF(zelvordmaqry, aggpid_zelvordmaqry, 48);

/* Kind 27: RDMA key response. */
typedef struct zelvordmaresp {
  zelvoadmno admno0_zelvordmaresp;
  zelvoadmno admno4_zelvordmaresp;
  zelvorgnno rgnno_zelvordmaresp;
  uint16_t w10_zelvordmaresp[3];
  uint32_t w16_zelvordmaresp;
  uint32_t w20_zelvordmaresp;
  uint8_t b24_zelvordmaresp;
  uint8_t b25_zelvordmaresp;
  uint16_t w26_zelvordmaresp;
  uint32_t w28_zelvordmaresp;
  uint64_t okey_zelvordmaresp;  /* old key */
  uint64_t nkey_zelvordmaresp;  /* new key */
} zelvordmaresp;
ZELVO_WIRE_ASSERT(sizeof(zelvordmaresp) == 48, "zelvordmaresp size");
ZELVO_WIRE_OFF(zelvordmaresp, admno4_zelvordmaresp, 4);
ZELVO_WIRE_OFF(zelvordmaresp, rgnno_zelvordmaresp, 8);
ZELVO_WIRE_OFF(zelvordmaresp, w10_zelvordmaresp, 10);
ZELVO_WIRE_OFF(zelvordmaresp, w16_zelvordmaresp, 16);
ZELVO_WIRE_OFF(zelvordmaresp, w20_zelvordmaresp, 20);
ZELVO_WIRE_OFF(zelvordmaresp, b24_zelvordmaresp, 24);
ZELVO_WIRE_OFF(zelvordmaresp, b25_zelvordmaresp, 25);
ZELVO_WIRE_OFF(zelvordmaresp, w26_zelvordmaresp, 26);
ZELVO_WIRE_OFF(zelvordmaresp, w28_zelvordmaresp, 28);
ZELVO_WIRE_OFF(zelvordmaresp, okey_zelvordmaresp, 32);
ZELVO_WIRE_OFF(zelvordmaresp, nkey_zelvordmaresp, 40);

/* Kind 28: connect request, connect protocol 1 (a connect extension
 * follows when extvers is 1). */
typedef struct zelvomconu {
  uint32_t w0_zelvomconu;       /* 0 */
  uint8_t extvers_zelvomconu;   /* 1: a connect extension follows */
  uint8_t b5_zelvomconu;        /* 2 */
  uint16_t w6_zelvomconu;
  zelvomcon con_zelvomconu;
  zelvoepid epid_zelvomconu;    /* the sender's */
} zelvomconu;
ZELVO_WIRE_ASSERT(sizeof(zelvomconu) == 256, "zelvomconu size");
ZELVO_WIRE_OFF(zelvomconu, extvers_zelvomconu, 4);
ZELVO_WIRE_OFF(zelvomconu, b5_zelvomconu, 5);
ZELVO_WIRE_OFF(zelvomconu, w6_zelvomconu, 6);
ZELVO_WIRE_OFF(zelvomconu, con_zelvomconu, 8);
ZELVO_WIRE_OFF(zelvomconu, epid_zelvomconu, 216);

/* Kind 29: memory-copy connect to a region; the layout of kind 28. */
typedef struct zelvomconr {
  uint32_t w0_zelvomconr;
  uint8_t b4_zelvomconr;
  uint8_t b5_zelvomconr;        /* 2 */
  uint16_t w6_zelvomconr;
  zelvomcon con_zelvomconr;
  zelvoepid epid_zelvomconr;
} zelvomconr;
ZELVO_WIRE_ASSERT(sizeof(zelvomconr) == 256, "zelvomconr size");
ZELVO_WIRE_OFF(zelvomconr, b4_zelvomconr, 4);
ZELVO_WIRE_OFF(zelvomconr, b5_zelvomconr, 5);
ZELVO_WIRE_OFF(zelvomconr, w6_zelvomconr, 6);
ZELVO_WIRE_OFF(zelvomconr, con_zelvomconr, 8);
ZELVO_WIRE_OFF(zelvomconr, epid_zelvomconr, 216);

/* Kind 30: accept, connect protocol 1. */
typedef struct zelvomaptu {
  uint32_t w0_zelvomaptu;       /* 0 */
  uint8_t b4_zelvomaptu;        /* 2 */
  uint8_t b5_zelvomaptu;        /* 2 */
  uint16_t w6_zelvomaptu;       /* 0 */
  zelvomapt apt_zelvomaptu;
  zelvoepid epid_zelvomaptu;    /* the accepting side's */
  uint32_t w136_zelvomaptu[4];
} zelvomaptu;
ZELVO_WIRE_ASSERT(sizeof(zelvomaptu) == 152, "zelvomaptu size");
ZELVO_WIRE_OFF(zelvomaptu, b4_zelvomaptu, 4);
ZELVO_WIRE_OFF(zelvomaptu, b5_zelvomaptu, 5);
ZELVO_WIRE_OFF(zelvomaptu, w6_zelvomaptu, 6);
ZELVO_WIRE_OFF(zelvomaptu, apt_zelvomaptu, 8);
ZELVO_WIRE_OFF(zelvomaptu, epid_zelvomaptu, 96);
ZELVO_WIRE_OFF(zelvomaptu, w136_zelvomaptu, 136);

/* Kind 31: memory-copy accept; kind 30 without the trailing words. */
typedef struct zelvomaptr {
  uint32_t w0_zelvomaptr;
  uint8_t b4_zelvomaptr;        /* 0 */
  uint8_t b5_zelvomaptr;
  uint16_t w6_zelvomaptr;
  zelvomapt apt_zelvomaptr;
  zelvoepid epid_zelvomaptr;
} zelvomaptr;
ZELVO_WIRE_ASSERT(sizeof(zelvomaptr) == 136, "zelvomaptr size");
ZELVO_WIRE_OFF(zelvomaptr, b4_zelvomaptr, 4);
ZELVO_WIRE_OFF(zelvomaptr, b5_zelvomaptr, 5);
ZELVO_WIRE_OFF(zelvomaptr, w6_zelvomaptr, 6);
ZELVO_WIRE_OFF(zelvomaptr, apt_zelvomaptr, 8);
ZELVO_WIRE_OFF(zelvomaptr, epid_zelvomaptr, 96);

/* Kind 32: keep-alive ping. */
typedef struct zelvomcpng {
  zelvoaconno aconno_zelvomcpng;
  zelvosconno sconno_zelvomcpng;
  zelvoseqno seqno_zelvomcpng;
  uint16_t w10_zelvomcpng;
} zelvomcpng;
ZELVO_WIRE_ASSERT(sizeof(zelvomcpng) == 12, "zelvomcpng size");
ZELVO_WIRE_OFF(zelvomcpng, sconno_zelvomcpng, 4);
ZELVO_WIRE_OFF(zelvomcpng, seqno_zelvomcpng, 8);
ZELVO_WIRE_OFF(zelvomcpng, w10_zelvomcpng, 10);

/* An admin message: the header and the body of its kind. A kind-28 message
 * continues with the connect extension after its 272 bytes. */
typedef union zelvomadm_body {
  zelvomcon con_zelvomadm;
  zelvomcnc cnc_zelvomadm;
  zelvomcni cni_zelvomadm;
  zelvomdctx dctx_zelvomadm;
  zelvompost post_zelvomadm;
  zelvomrply rply_zelvomadm;
  zelvomacnc acnc_zelvomadm;
  zelvomack ack_zelvomadm;
  zelvomapt apt_zelvomadm;
  zelvomacni acni_zelvomadm;
  zelvomcnr cnr_zelvomadm;
  zelvomcd cd_zelvomadm;
  zelvompti pti_zelvomadm;
  zelvomqry qry_zelvomadm;
  zelvomschg schg_zelvomadm;
  zelvomhb hb_zelvomadm;
  zelvomdmsg dmsg_zelvomadm;
  zelvomcqry cqry_zelvomadm;
  zelvomcresp cresp_zelvomadm;
  zelvomhbr hbr_zelvomadm;
  zelvordmaqry rdmaqry_zelvomadm;
  zelvordmaresp rdmaresp_zelvomadm;
  zelvomconu conu_zelvomadm;
  zelvomconr conr_zelvomadm;
  zelvomaptu aptu_zelvomadm;
  zelvomaptr aptr_zelvomadm;
  zelvomcpng cpng_zelvomadm;
} zelvomadm_body;
typedef struct zelvomadm {
  zelvomadm_hdr hdr_zelvomadm;
  zelvomadm_body body_zelvomadm;
} zelvomadm;
ZELVO_WIRE_ASSERT(sizeof(zelvomadm_body) == 256, "zelvomadm_body size");
ZELVO_WIRE_ASSERT(sizeof(zelvomadm) == 272, "zelvomadm size");
ZELVO_WIRE_OFF(zelvomadm, body_zelvomadm, 16);

/* Connect extension header after a kind-28 message; the cookie (at most
 * 128 bytes) and a second copy of the admin-number bytes follow. */
typedef struct zelvomconextv1 {
  uint32_t w0_zelvomconextv1;       /* 0 */
  uint8_t admno_zelvomconextv1[4];  /* the sender's admin number, byte for byte */
  uint8_t b8_zelvomconextv1;        /* 0 */
  uint8_t qos_zelvomconextv1;       /* the sender's QoS type */
  uint16_t extlen_zelvomconextv1;   /* 16 + cookie length + 4 */
  uint16_t hdrlen_zelvomconextv1;   /* 16 */
  uint16_t cookielen_zelvomconextv1;
} zelvomconextv1;
ZELVO_WIRE_ASSERT(sizeof(zelvomconextv1) == 16, "zelvomconextv1 size");
ZELVO_WIRE_OFF(zelvomconextv1, admno_zelvomconextv1, 4);
ZELVO_WIRE_OFF(zelvomconextv1, b8_zelvomconextv1, 8);
ZELVO_WIRE_OFF(zelvomconextv1, qos_zelvomconextv1, 9);
ZELVO_WIRE_OFF(zelvomconextv1, extlen_zelvomconextv1, 10);
ZELVO_WIRE_OFF(zelvomconextv1, hdrlen_zelvomconextv1, 12);
ZELVO_WIRE_OFF(zelvomconextv1, cookielen_zelvomconextv1, 14);

#define ZELVO_CONEXT_COOKIE_MAX 128

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_WIRE_H */
