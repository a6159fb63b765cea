/*
 * Cluster-interconnect messaging library: exported interface.
 *
 * The client allocates every object in its own memory, sized by zelvosz(),
 * creates a context with zelvocini() and then drives all work through the
 * calls below, above all zelvowait(). The library starts no threads.
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZELVO_H
#define ZELVO_H

#include <stddef.h>
#include <stdint.h>

#include "zelvo_wire.h"

#ifdef __cplusplus
#define ZELVO_ASSERT_LAYOUT(c, m) static_assert(c, m)
extern "C" {
#else
#define ZELVO_ASSERT_LAYOUT(c, m) _Static_assert(c, m)
#endif

#if defined(__GNUC__)
#define ZELVO_API __attribute__((visibility("default")))
#else
#define ZELVO_API
#endif

/* Statuses. */
#define ZELVO_INVALID 0
#define ZELVO_SUCC 1
#define ZELVO_FAIL 2
#define ZELVO_TIMEDOUT 3
#define ZELVO_POSTED 4
#define ZELVO_INPROGRESS 5
#define ZELVO_CANCELED 6
#define ZELVO_NOTFOUND 7
#define ZELVO_BUSY 8
#define ZELVO_DONE 9
#define ZELVO_MOREDATA 10

/* Request kinds: type_zelvorqs of a request's status block. */
#define zelvorqtypCON 1u  /* connect (zelvocon) */
#define zelvorqtypISC 2u  /* interface-status notification (zelvoqueueisc) */
#define zelvorqtypSND 6u  /* send (zelvovsnd) */
#define zelvorqtypMUPD 7u /* region update armed by a prepare */
#define zelvorqtypRCV 8u  /* receive (zelvovrcv, zelvorpc_vrcv) */
#define zelvorqtypMCPY 9u /* memory copy */

/* Sub-codes of a request that ended ZELVO_FAIL: subcode_zelvorqs. */
#define ZELVOCON_SUB_INST 0u  /* connect: instance triple differs from an earlier connect's */
#define ZELVOCON_SUB_PID 1u   /* connect: the peer's port id is unusable, or its send failed */
#define ZELVO_SUB_CONN 2u     /* send: the connection is not open, or failed under it */
#define ZELVOCON_SUB_PATH 3u  /* connect: no path to the peer */
#define ZELVO_SUB_TRUNC 5u    /* receive: the message was longer than the receive */
#define ZELVOCON_SUB_IPCNT 13u /* connect: address counts or the health monitor differ */

/* Flags of the messaging calls. */
#define ZELVORPC 0x1000000u       /* zelvopini: an RPC port; zelvocon: an RPC connection,
                                   * only to an RPC port (its fragments are ZELVO_FRAGSZ_RPC) */
#define ZELVOCON_LINKMTU 0x8000000u /* zelvocon: fragments that fit the link MTU (UDP) */
#define ZELVO_RCV_EMPTY 0x100u    /* zelvovrcv: post an empty receive (one without buffers
                                   * of its own; RPC ports with local buffers only) */
#define ZELVOSYNC 0x80000000u     /* synchronous: refused by zelvocon, zelvovsnd and the
                                   * receive calls */

/* Bits of zelvorqsflg, the status block's copy of the starting call's flags. */
#define ZELVO_RQS_EMPTYBACK 0x100u /* an empty receive handed back by a port query (flag
                                    * ZELVO_WAIT_QNEEDS), status ZELVO_CANCELED */
#define ZELVO_RQS_EARLYNFY 0x4000u /* an interface-status request with an early notification */
#define ZELVO_RQS_NOREQUEUE 0x10000u /* zelvorqhi re-arms a region update without queueing it */

/* Flags of zelvorqhi. */
#define ZELVO_RQHI_NOREARM 0x100u   /* leave a handed-back region update as it is */
#define ZELVO_RQHI_MCPY_MD 0x400000u /* a memory copy in progress: advice in the sub-code */

/* Message sizes. A message is at most ZELVO_ATTR_MVZ buffers of
 * ZELVO_ATTR_DGRAM_MTU_MAX bytes in all; zelvocon refuses a larger "largest
 * message". The library cuts it into fragments of its connection's fragment
 * size, chosen when the connection is made:
 *   RDS: ZELVO_FRAGSZ_RDS (a message is always one fragment);
 *   UDP: ZELVO_ATTR_DGRAM_MTU_MAX (every message one datagram), or
 *        ZELVO_FRAGSZ_RPC for an RPC connection (ZELVORPC), or, with
 *        ZELVOCON_LINKMTU, the largest power of two not above the link MTU
 *        less ZELVO_FRAG_HDRROOM (MTU 1500: 1024; 9000: 8192), ZELVO_FRAGSZ_RPC
 *        when the MTU leaves no room. Both ends of a connection use the same size. */
#define ZELVO_ATTR_MVZ 3u
#define ZELVO_ATTR_DGRAM_MTU_MAX 63384u
#define ZELVO_FRAGSZ_RPC 32768u
#define ZELVO_FRAGSZ_RDS 1048576u
#define ZELVO_FRAG_HDRROOM 376u

/* Object kinds of zelvosz() (also the dump object codes). */
#define ZELVO_OBJ_BID 1
#define ZELVO_OBJ_CTX 2
#define ZELVO_OBJ_CID 3
#define ZELVO_OBJ_PORT 4
#define ZELVO_OBJ_PID 5
#define ZELVO_OBJ_CNH 6
#define ZELVO_OBJ_RGN 7
#define ZELVO_OBJ_RQH 8
#define ZELVO_OBJ_NETMAP 14
#define ZELVO_OBJ_MAPBUF 15
#define ZELVO_OBJ_EPID 16
/* Dump only: the accept handle whose accept number is the object value. */
#define ZELVO_OBJ_ACONNO 18

/* Statistics records and their column tables. A table id is also the
 * zelvosz() kind that gives the record's size. The client passes records
 * of these sizes to zelvocini_with_stats (context), zelvopini_with_stats
 * (port), zelvocon_with_stats (connection) and zelvo_collect_epid_stats
 * (endpoint), and reads them through the tables of zelvogettabledef. */
#define ZELVO_TBL_CTXSTAT 10
#define ZELVO_TBL_PTSTAT 11
#define ZELVO_TBL_CONSTAT 12
#define ZELVO_TBL_EPSTAT 17
#define ZELVO_CTXSTAT_SIZE 448
#define ZELVO_PTSTAT_SIZE 232
#define ZELVO_CONSTAT_SIZE 344
#define ZELVO_EPSTAT_SIZE 80

/* Extension kinds. */
#define ZELVO_EXT_VERSION 10
#define ZELVO_EXT_IPLIST 12
#define ZELVO_EXT_CINIARGS 13
#define ZELVO_EXT_PINI 14
#define ZELVO_EXT_CON 15
#define ZELVO_EXT_SIZE 16
#define ZELVO_EXT_RCV 25
#define ZELVO_EXT_IPLIST_POST 26

/* Transports: the value a client answers for "_zelvo_dynamic_protocol",
 * and the protocol byte of an aggregated port id. */
#define ZELVO_PROTO_UDP 2
#define ZELVO_PROTO_RDS 3

/* The major version zelvoveri answers 1 for. */
#define ZELVO_VERSION_MAJOR 3u
/* ctxp word of the size, version and query extensions: ctx names a context. */
#define ZELVO_EXT_CTXNAMED 2u

#define ZELVO_VALID_MAGIC 0x8e0330e8u
#define ZELVO_MAX_IPS 64

/* The OS-error record that most calls fill on failure. */
typedef struct zelvooserr {
  uint32_t code_zelvooserr;       /* 0: no error */
  char op_zelvooserr[33];         /* operation */
  char loc_zelvooserr[13];        /* location tag */
  char oi_zelvooserr[160];        /* other information */
  uint32_t oserrno_zelvooserr;    /* OS error number */
} zelvooserr;
ZELVO_ASSERT_LAYOUT(sizeof(zelvooserr) == 216, "zelvooserr size");

/* Client-memory objects; their sizes come from zelvosz(). */
typedef struct zelvoctx zelvoctx;
typedef struct zelvot zelvot;
typedef struct zelvocnh zelvocnh;
typedef struct zelvorgn zelvorgn;
typedef struct zelvorqh zelvorqh;

/* One buffer of a message: the buffer vector of zelvovsnd and of the
 * receive calls is an array of these, at most ZELVO_ATTR_MVZ. A buffer of
 * length 0 carries nothing; the client owns the buffers. */
typedef struct zelvosegv {
  void *ptr_zelvosegv;
  uint64_t len_zelvosegv;
} zelvosegv;
ZELVO_ASSERT_LAYOUT(sizeof(zelvosegv) == 16, "zelvosegv size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvosegv, len_zelvosegv) == 8, "zelvosegv len");

/* Client id returned by context creation. */
typedef struct zelvocid {
  uint32_t pid_zelvocid;
  uint32_t admno_zelvocid;
  uint32_t ip_zelvocid;          /* network order */
  uint16_t port_zelvocid;        /* network order */
  uint16_t pport_zelvocid;       /* post port, network order */
  char name_zelvocid[8];         /* first 7 characters of the client name */
} zelvocid;
ZELVO_ASSERT_LAYOUT(sizeof(zelvocid) == 24, "zelvocid size");

/* Identity record exchanged at creation (64 bytes). */
typedef struct zelvoident {
  uint8_t zero0_zelvoident[8];
  uint32_t seq_zelvoident;
  uint32_t admno_zelvoident;
  uint32_t pid_zelvoident;
  uint8_t zero20_zelvoident[12];
  uint8_t portid_zelvoident[32]; /* first 32 bytes of the context's port id */
} zelvoident;
ZELVO_ASSERT_LAYOUT(sizeof(zelvoident) == 64, "zelvoident size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoident, portid_zelvoident) == 32, "zelvoident portid");

/* Request status block, copied whole to the client by zelvorqhi(). */
typedef struct zelvorqs {
  uint32_t type_zelvorqs;        /* zelvorqtyp* */
  uint32_t zelvorqsstatus;       /* ZELVO_INPROGRESS until it ends; then ZELVO_SUCC,
                                  * ZELVO_FAIL, ZELVO_TIMEDOUT or ZELVO_CANCELED */
  uint64_t cval_zelvorqs;        /* client value (receive extension ZELVO_EXT_RCV) */
  uint64_t len_zelvorqs;         /* data length: bytes a receive got */
  zelvobid *bid_zelvorqs;
  uint32_t subcode_zelvorqs;     /* ZELVO_SUB_*, ZELVOCON_SUB_* with ZELVO_FAIL */
  uint32_t pad_zelvorqs;
  zelvooserr *err_zelvorqs;      /* the request's own error record */
  uint32_t zelvorqsflg;          /* the starting call's flags, ZELVO_RQS_* */
  uint32_t pad2_zelvorqs;
} zelvorqs;
ZELVO_ASSERT_LAYOUT(sizeof(zelvorqs) == 56, "zelvorqs size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvorqs, cval_zelvorqs) == 8, "zelvorqs cval");
ZELVO_ASSERT_LAYOUT(offsetof(zelvorqs, len_zelvorqs) == 16, "zelvorqs len");
ZELVO_ASSERT_LAYOUT(offsetof(zelvorqs, subcode_zelvorqs) == 32, "zelvorqs subcode");
ZELVO_ASSERT_LAYOUT(offsetof(zelvorqs, err_zelvorqs) == 40, "zelvorqs err");
ZELVO_ASSERT_LAYOUT(offsetof(zelvorqs, zelvorqsflg) == 48, "zelvorqs flags");

/* Output record of zelvo_get_rq_data_loss. */
typedef struct zelvorqdl {
  uint32_t subnet_zelvorqdl;     /* subnet of the local interface with the most loss, host order */
  uint32_t loss_zelvorqdl;       /* its loss count */
} zelvorqdl;
ZELVO_ASSERT_LAYOUT(sizeof(zelvorqdl) == 8, "zelvorqdl size");

/* Callback table. Slots not listed are never called. */
typedef void (*zelvocb_trace)(void *handle, const char *fmt, ...);
typedef void (*zelvocb_alert)(void *handle, const char *fmt, ...);
typedef void (*zelvocb_interr)(void *handle, const char *loc, int a2, int a3, uint32_t exprlen,
                               const char *expr, int a6, int line);
typedef int (*zelvocb_getparam)(void *handle, const char *name, void *cache, uint32_t *value,
                                void *aux, int a5, int unset);
typedef uint64_t (*zelvocb_time)(void);
typedef void (*zelvocb_trclvl)(void *handle, uint32_t catlabel, uint32_t level, const char *fmt,
                               ...);
typedef void (*zelvocb_trclbl)(uint64_t label, void *handle, const char *fmt, ...);
typedef void (*zelvocb_unused)(void);

#define ZELVO_CB_TRACE 0
#define ZELVO_CB_ALERT 1
#define ZELVO_CB_INTERR 2
#define ZELVO_CB_GETPARAM 3
#define ZELVO_CB_TIME 18
#define ZELVO_CB_TRCLVL 22
#define ZELVO_CB_TRCLBL 32

typedef struct zelvoclientcb {
  zelvocb_trace trace_zelvoclientcb;       /* 0 */
  zelvocb_alert alert_zelvoclientcb;       /* 1 */
  zelvocb_interr interr_zelvoclientcb;     /* 2 */
  zelvocb_getparam getparam_zelvoclientcb; /* 3 */
  zelvocb_unused rsv4_zelvoclientcb[14];   /* 4..17 */
  zelvocb_time time_zelvoclientcb;         /* 18 */
  zelvocb_unused rsv19_zelvoclientcb[3];   /* 19..21 */
  zelvocb_trclvl trclvl_zelvoclientcb;     /* 22 */
  zelvocb_unused rsv23_zelvoclientcb[9];   /* 23..31 */
  zelvocb_trclbl trclbl_zelvoclientcb;     /* 32 */
} zelvoclientcb;
ZELVO_ASSERT_LAYOUT(offsetof(zelvoclientcb, time_zelvoclientcb) == 18 * sizeof(void *), "cb 18");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoclientcb, trclvl_zelvoclientcb) == 22 * sizeof(void *), "cb 22");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoclientcb, trclbl_zelvoclientcb) == 32 * sizeof(void *), "cb 32");

/* Client services block (72 bytes), copied into the context. */
typedef struct zelvoclientsvc {
  uintptr_t version_zelvoclientsvc;
  int (*reconfig_zelvoclientsvc)(uint32_t instance, uint32_t incarnation, uint32_t x);
  int (*peerlegacy_zelvoclientsvc)(const zelvoid *peer);
  int (*conhash_zelvoclientsvc)(const void *in, void *out, uint32_t *len);
  void *(*alloc_zelvoclientsvc)(void *handle, size_t size, int zero, const char *tag, int a4,
                                int line);
  void (*free_zelvoclientsvc)(void *handle, void *ptr, int a2);
  void *allochdl_zelvoclientsvc;
  void *peerqhdl_zelvoclientsvc;
  int (*peeralive_zelvoclientsvc)(const zelvoid *peer, void *handle);
} zelvoclientsvc;
ZELVO_ASSERT_LAYOUT(sizeof(zelvoclientsvc) == 72, "zelvoclientsvc size");

/* IP specification. */
#define ZELVO_IPSPEC_NONE 0
#define ZELVO_IPSPEC_IPV4LIST 1
#define ZELVO_IPSPEC_DEVLIST 2
typedef struct zelvoipspec {
  uint32_t type_zelvoipspec;
  void *list_zelvoipspec;
  uint32_t count_zelvoipspec;
} zelvoipspec;

/* Request-tag record (56 bytes). */
typedef struct zelvorqtag {
  const char *fmt_zelvorqtag;
  uint32_t rsv_zelvorqtag;
  uint32_t nids_zelvorqtag;
  uint32_t off_zelvorqtag[8];
  uint8_t sz_zelvorqtag[8];
} zelvorqtag;
ZELVO_ASSERT_LAYOUT(sizeof(zelvorqtag) == 56, "zelvorqtag size");

/* Init arguments (the record a kind-13 extension points to). */
typedef struct zelvociniargs {
  uint32_t version_zelvociniargs;
  uint32_t minversion_zelvociniargs;
  uint32_t spare1_zelvociniargs;
  void *spare2_zelvociniargs;
  uint32_t revision_zelvociniargs;
  zelvoipspec *ipspec_zelvociniargs;
  zelvoclientsvc *svc_zelvociniargs;
  void *spare3_zelvociniargs;
  const char *name_zelvociniargs;
  const char *role_zelvociniargs;
  const char *desc_zelvociniargs;
  uint32_t compat_zelvociniargs;
  uint32_t iflags_zelvociniargs;
  uint32_t spare4_zelvociniargs;
  uint32_t role_word_zelvociniargs;
  uint32_t trcbits_zelvociniargs;
  uint32_t trclevel_zelvociniargs;
  const uint8_t *ukey_zelvociniargs;
  uint32_t cvtaggpid_zelvociniargs;
  void *mstat_zelvociniargs;
  zelvoident *ident_zelvociniargs;
  void *netmap_zelvociniargs;
  zelvorqtag *rqtag_zelvociniargs;
  uint8_t rdmaopt_zelvociniargs;
  void *ipcctx_zelvociniargs;
  void *inetctx_zelvociniargs;
  uint32_t postaddr_zelvociniargs;
  uint32_t rdstrans_zelvociniargs;
} zelvociniargs;

/* Generic extension header: kind, a word, a pointer. */
typedef struct zelvoext {
  uint32_t kind_zelvoext;
  uint32_t rsv_zelvoext;
  void *ptr_zelvoext;
} zelvoext;

/* Port query of a wait (flags 0x2000 with kind 20, 0x4000 with kind 24):
 * count holds the array's capacity on entry and the entries written on
 * return. Kind 20 fills port pointers, kind 24 zelvowaitptrec records. */
#define ZELVO_WAITQRY_DROPPED 20
#define ZELVO_WAITQRY_NEEDS 24
typedef struct zelvowaitqry {
  uint32_t kind_zelvowaitqry;
  uint32_t rsv_zelvowaitqry;
  void *arr_zelvowaitqry;
  uint32_t count_zelvowaitqry;
  uint32_t rsv2_zelvowaitqry;
} zelvowaitqry;
ZELVO_ASSERT_LAYOUT(sizeof(zelvowaitqry) == 24, "zelvowaitqry size");
/* need: 4 empty receives wanted, 2 receives with buffers wanted (or data
 * was dropped for lack of a receive); count: how many. */
typedef struct zelvowaitptrec {
  zelvot *port_zelvowaitptrec;
  uint32_t need_zelvowaitptrec;
  uint32_t count_zelvowaitptrec;
} zelvowaitptrec;
ZELVO_ASSERT_LAYOUT(sizeof(zelvowaitptrec) == 16, "zelvowaitptrec size");

/* One entry of an IP-list extension. */
typedef struct zelvoipent {
  char name_zelvoipent[256];
  uint32_t ip_zelvoipent;        /* network order */
} zelvoipent;
ZELVO_ASSERT_LAYOUT(sizeof(zelvoipent) == 260, "zelvoipent size");

typedef struct zelvoextip {       /* kind 12 */
  uint32_t kind_zelvoextip;
  uint32_t rsv_zelvoextip;
  zelvoipent *list_zelvoextip;
  uint32_t count_zelvoextip;
} zelvoextip;

typedef struct zelvoextippost {   /* kind 26 */
  uint32_t kind_zelvoextippost;
  uint32_t rsv_zelvoextippost;
  void *rsvp_zelvoextippost;
  zelvoipent *list_zelvoextippost;
  uint32_t count_zelvoextippost;
  uint32_t postaddr_zelvoextippost;
} zelvoextippost;

typedef struct zelvoextcini {     /* kind 13 */
  uint32_t kind_zelvoextcini;
  uint32_t rsv_zelvoextcini;
  zelvociniargs *args_zelvoextcini;
} zelvoextcini;

typedef struct zelvoextsz {       /* kind 16, second argument of zelvosz */
  uint32_t kind_zelvoextsz;
  uint32_t ctxp_zelvoextsz;       /* 2: ctx is given */
  zelvoctx *ctx_zelvoextsz;
  uint64_t *est_zelvoextsz;       /* estimate record: accumulators at 8, 16, 24 */
  uint32_t flags_zelvoextsz;
  uint32_t count_zelvoextsz;
  uint32_t rsv_zelvoextsz;
  uint32_t subkind_zelvoextsz;
} zelvoextsz;

typedef struct zelvoextver {      /* kind 10, last argument of zelvoveri */
  uint32_t kind_zelvoextver;
  uint32_t ctxp_zelvoextver;
  zelvoctx *ctx_zelvoextver;
  uint8_t out_zelvoextver[4];     /* 1, transport (2 UDP, 3 RDS), 4, 1 */
} zelvoextver;

typedef struct zelvoextpini {     /* what a kind-14 extension points to */
  uint32_t version_zelvoextpini;
  uint32_t word_zelvoextpini;
  void *ptr_zelvoextpini[3];
} zelvoextpini;

/* Wait flags (zelvowait). */
#define ZELVO_WAIT_NOPOSTEND 0x1u      /* a pending post does not end the wait (set by the
                                        * wait itself when the timeout is 0) */
#define ZELVO_WAIT_TWOPOLLS 0x400u     /* end once two polls were made */
#define ZELVO_WAIT_QDROPPED 0x2000u    /* port query ZELVO_WAITQRY_DROPPED: ports that dropped
                                        * data for lack of receives; then result ZELVO_TIMEDOUT */
#define ZELVO_WAIT_QNEEDS 0x4000u      /* port query ZELVO_WAITQRY_NEEDS: receive needs of
                                        * every port; empty receives are handed back */
#define ZELVO_WAIT_INTERNAL 0x8000u    /* one pass that hands no request out */
#define ZELVO_WAIT_MOREDATA 0x400000u  /* result ZELVO_MOREDATA when more requests completed */
#define ZELVO_WAIT_DUMPPEER 0x10000000u /* with a send or connect request: ask the peer of its
                                         * connection to dump its context; result
                                         * ZELVO_TIMEDOUT at once */
/* need_zelvowaitptrec values. */
#define ZELVO_WAITQRY_NEED_BUFS 2u
#define ZELVO_WAITQRY_NEED_EMPTY 4u

ZELVO_ASSERT_LAYOUT(sizeof(zelvoext) == 16, "zelvoext size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoext, ptr_zelvoext) == 8, "zelvoext ptr");

/* Receive extension (kind ZELVO_EXT_RCV, the extension argument of
 * zelvovrcv and zelvorpc_vrcv_ext): its value is copied to the status
 * block's client value, cval_zelvorqs. */
typedef struct zelvoextrcv {
  uint32_t kind_zelvoextrcv;
  uint32_t rsv_zelvoextrcv;
  uint64_t cval_zelvoextrcv;
} zelvoextrcv;
ZELVO_ASSERT_LAYOUT(sizeof(zelvoextrcv) == 16, "zelvoextrcv size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoextrcv, cval_zelvoextrcv) == offsetof(zelvoext, ptr_zelvoext),
                    "zelvoextrcv value in the extension's pointer word");

/* One route of a connect: the local addresses (network order) through
 * which one of the peer's addresses is to be reached. */
typedef struct zelvoconroute {
  uint32_t rip_zelvoconroute;      /* the peer's address */
  uint32_t nlcl_zelvoconroute;     /* local addresses given, at most 4 */
  uint32_t lip_zelvoconroute[4];
} zelvoconroute;
ZELVO_ASSERT_LAYOUT(sizeof(zelvoconroute) == 24, "zelvoconroute size");

/* Connect extension record: what a kind-15 extension points to. The
 * version says which fields are present: statistics record, instance
 * triple and cookie from 1, QoS from 2, routes from 3, handle end from 4. */
typedef struct zelvoextcon {
  uint32_t version_zelvoextcon;
  void *ptr_zelvoextcon;           /* connection statistics record, or null */
  uint32_t word_zelvoextcon[3];    /* instance, incarnation, third word */
  const void *cookie_zelvoextcon;  /* handed to the peer in a kind-28 connect */
  uint32_t cookielen_zelvoextcon;  /* at most 128 */
  uint8_t qostype_zelvoextcon;     /* 0 none, 1 or 2 */
  uint8_t qosmsgsz_zelvoextcon;    /* QoS message size class */
  const zelvoconroute *routes_zelvoextcon;
  uint32_t nroutes_zelvoextcon;
  const void *hend_zelvoextcon;    /* just past the caller's handle memory */
} zelvoextcon;
ZELVO_ASSERT_LAYOUT(offsetof(zelvoextcon, word_zelvoextcon) == 16, "zelvoextcon words");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoextcon, cookie_zelvoextcon) == 32, "zelvoextcon cookie");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoextcon, qostype_zelvoextcon) == 44, "zelvoextcon qos");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoextcon, routes_zelvoextcon) == 48, "zelvoextcon routes");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoextcon, hend_zelvoextcon) == 64, "zelvoextcon hend");
ZELVO_ASSERT_LAYOUT(sizeof(zelvoextcon) == 72, "zelvoextcon size");

/* Attribute query extension record (zelvoqry). */
#define ZELVO_QRY_IFLIST 12
#define ZELVO_QRY_DEFMAP 17
#define ZELVO_QRY_FDSUPP 18
#define ZELVO_QRY_SYM 19
#define ZELVO_QRY_IPSPEC 21
#define ZELVO_QRY_FDS 22
#define ZELVO_QRY_MCPYEX 23
#define ZELVO_QRY_FAIL 0xffffffffu
typedef struct zelvoqryext {
  uint32_t tag_zelvoqryext;
  uint32_t ctxp_zelvoqryext;      /* 2: ctx_zelvoqryext is a context */
  void *ctx_zelvoqryext;          /* or the tag's own argument */
  void *arg_zelvoqryext;          /* IPSPEC, SYM store, or where output starts */
  uint8_t gap24_zelvoqryext[8];
  uint32_t ver_zelvoqryext;       /* FDS request version */
  uint32_t pad36_zelvoqryext;
  void *res_zelvoqryext;          /* FDS result block */
  uint8_t gap48_zelvoqryext[16];
  int32_t *fds_zelvoqryext;       /* FDS descriptor array */
  uint32_t cap_zelvoqryext;       /* its capacity */
  uint32_t pad76_zelvoqryext;
} zelvoqryext;
ZELVO_ASSERT_LAYOUT(offsetof(zelvoqryext, arg_zelvoqryext) == 16, "zelvoqryext arg");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoqryext, ver_zelvoqryext) == 32, "zelvoqryext ver");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoqryext, res_zelvoqryext) == 40, "zelvoqryext res");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoqryext, fds_zelvoqryext) == 64, "zelvoqryext fds");
ZELVO_ASSERT_LAYOUT(offsetof(zelvoqryext, cap_zelvoqryext) == 72, "zelvoqryext cap");

#define ZELVO_QRY_IPV4LIST 1
#define ZELVO_QRY_IALIST 3
typedef struct zelvoqryipspec {   /* IPSPEC record */
  uint32_t type_zelvoqryipspec;
  void *ents_zelvoqryipspec;
  uint32_t count_zelvoqryipspec;
} zelvoqryipspec;
ZELVO_ASSERT_LAYOUT(sizeof(zelvoqryipspec) == 24, "zelvoqryipspec size");

typedef struct zelvofdsupp {      /* FDSUPP request */
  uint32_t reqver_zelvofdsupp;    /* version asked for (1) */
  uint32_t pad4_zelvofdsupp;
  uint32_t supver_zelvofdsupp;    /* version given, written as 1 */
  uint32_t pad12_zelvofdsupp;
  void *reg_zelvofdsupp;          /* register, update, check, unregister */
  void *upd_zelvofdsupp;
  void *chk_zelvofdsupp;
  void *unreg_zelvofdsupp;
} zelvofdsupp;
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsupp, supver_zelvofdsupp) == 8, "zelvofdsupp supver");
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsupp, reg_zelvofdsupp) == 16, "zelvofdsupp reg");
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsupp, upd_zelvofdsupp) == 24, "zelvofdsupp upd");
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsupp, chk_zelvofdsupp) == 32, "zelvofdsupp chk");
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsupp, unreg_zelvofdsupp) == 40, "zelvofdsupp unreg");
ZELVO_ASSERT_LAYOUT(sizeof(zelvofdsupp) == 48, "zelvofdsupp size");

typedef struct zelvofdsres {      /* FDS result block */
  uint32_t one_zelvofdsres;
  uint32_t done_zelvofdsres;
  uint8_t gap8_zelvofdsres[8];
  uint32_t count_zelvofdsres;
  uint32_t idle_zelvofdsres;      /* 1024 when the completion list is empty */
  uint64_t seq_zelvofdsres;
} zelvofdsres;
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsres, count_zelvofdsres) == 16, "zelvofdsres count");
ZELVO_ASSERT_LAYOUT(offsetof(zelvofdsres, seq_zelvofdsres) == 24, "zelvofdsres seq");

/* One column of a statistics table: its kind (ZELVO_COL_*), its byte
 * offset and size in the record, and its name, NUL-padded (a name of 20
 * characters fills the field without a NUL). Columns come in offset
 * order; bytes no column covers are reserved. */
#define ZELVO_COL_KEY 0   /* a 16-byte key, raw bytes */
#define ZELVO_COL_UINT 1  /* unsigned integer of the column's size */
#define ZELVO_COL_CNT 2   /* unsigned integer of the column's size */
#define ZELVO_COL_TEXT 3  /* NUL-terminated text in the column's bytes */
#define ZELVO_COL_ADDR 4  /* 8-byte address of a library object */
#define ZELVO_COL_NAMELEN 20
typedef struct zelvotbldef {
  uint32_t kind_zelvotbldef;
  uint32_t offset_zelvotbldef;
  uint32_t size_zelvotbldef;
  char name_zelvotbldef[ZELVO_COL_NAMELEN];
} zelvotbldef;
ZELVO_ASSERT_LAYOUT(sizeof(zelvotbldef) == 32, "zelvotbldef size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvotbldef, offset_zelvotbldef) == 4, "zelvotbldef offset");
ZELVO_ASSERT_LAYOUT(offsetof(zelvotbldef, size_zelvotbldef) == 8, "zelvotbldef size field");
ZELVO_ASSERT_LAYOUT(offsetof(zelvotbldef, name_zelvotbldef) == 12, "zelvotbldef name");

/* Context family.
 *
 * Every call below that takes a context first checks that this library
 * made it: a NULL or foreign context gives ZELVO_FAIL with err filled
 * ("null ctx", or location "zelvocksum") and nothing else is done. err is
 * always the caller's record; the library only writes it. */

/* zelvosz: the bytes of client memory an object of kind needs
 * (ZELVO_OBJ_*, ZELVO_TBL_* for the statistics records), 0 for a kind that
 * has none. ext: NULL, or a zelvoextsz (kind ZELVO_EXT_SIZE) that names a
 * context (ctxp ZELVO_EXT_CTXNAMED: sizes of that context's transport, a
 * connection handle being larger on UDP than on RDS) and may ask for an
 * estimate of the library's own memory for the object, added to the
 * caller's record. spare is not read. No context check, no error record. */
ZELVO_API size_t zelvosz(uint32_t kind, void *ext, void *spare);
/* zelvoveri: ZELVO_SUCC when *reqmajor is ZELVO_VERSION_MAJOR, else
 * ZELVO_FAIL (also for a NULL reqmajor). version: NULL or room for two
 * words, the major and minor version (3, 2). name: NULL or namelen bytes
 * for the transport's name, cut to fit and NUL-terminated. ext: NULL or a
 * zelvoextver (kind ZELVO_EXT_VERSION) whose out bytes are filled, the
 * second being the transport (ZELVO_PROTO_UDP or ZELVO_PROTO_RDS) of the
 * context it names. All outputs are the caller's memory. */
ZELVO_API int zelvoveri(const uint32_t *reqmajor, uint32_t *version, char *name, int namelen,
                        void *ext);
/* zelvocini: creates a context in ctx (client memory of
 * zelvosz(ZELVO_OBJ_CTX) bytes, 12272) and writes its client id to cid.
 * cb is the callback table (the caller's, read for the context's life:
 * trace lines, operator alerts, internal errors, parameters, time); handle
 * is passed back to the callbacks. ext: NULL or one extension:
 * ZELVO_EXT_CINIARGS (a zelvoextcini with the init arguments: names,
 * services block, trace bits), ZELVO_EXT_IPLIST or ZELVO_EXT_IPLIST_POST
 * (the addresses to use). flags: init flags. spare is not read.
 * The transport is chosen by the parameter "_zelvo_dynamic_protocol" that
 * cb's getparam answers: ZELVO_PROTO_UDP for UDP. Unanswered, the library
 * takes RDS (ZELVO_PROTO_RDS), and creation fails on a host without RDS
 * ("Failed to read RDS protocol family. RDS module may not be laoded.").
 * Every local interface used must have an MTU of at most 65535.
 * Returns ZELVO_SUCC, or ZELVO_FAIL with the failing step in err; whatever
 * was made is freed then. A NULL ctx and a live one (made and not yet
 * deleted with zelvocdel) are refused; the live context is left as it
 * was. ctx, cid and cb stay the caller's memory; ctx must not be touched
 * or freed until zelvocdel. */
ZELVO_API int zelvocini(zelvooserr *err, zelvoctx *ctx, zelvocid *cid, void *spare,
                        zelvoclientcb *cb, void *handle, void *ext, uint32_t flags);
/* zelvocini_with_stats: zelvocini with the init arguments given one by
 * one: ukey the 16-byte user key (or NULL), cvtaggpid nonzero to convert
 * peers' structures written in the other byte order, mstat the context
 * statistics record (ZELVO_CTXSTAT_SIZE bytes, table ZELVO_TBL_CTXSTAT) the
 * library counts into, reconfig and peerlegacy the services block's
 * reconfiguration and peer-version callbacks, ident a 64-byte identity
 * record to fill (or copy from), netmap a network-status map buffer
 * (ZELVO_OBJ_NETMAP), ext NULL or an address-list extension (a
 * ZELVO_EXT_CINIARGS one is refused, "zelvociniws1"). Results as zelvocini. mstat, ident and netmap stay the caller's memory and must
 * live until zelvocdel. */
ZELVO_API int zelvocini_with_stats(zelvooserr *err, zelvoctx *ctx, zelvocid *cid,
                                   const uint8_t *ukey, zelvoclientcb *cb, void *handle,
                                   uint32_t cvtaggpid, void *ext, void *mstat, void *reconfig,
                                   zelvoident *ident, void *netmap, uint32_t flags,
                                   void *peerlegacy);
/* zelvocdel: deletes the context: deletes its ports (their receives end
 * ZELVO_CANCELED), ends the requests it still holds as ZELVO_CANCELED,
 * frees everything the library allocated and closes its sockets. Returns
 * ZELVO_SUCC, also for a context already deleted or never completed
 * (nothing is done then). spare1 and spare2 are not read. Afterwards ctx,
 * its ports, handles, regions and requests are the caller's memory again. */
ZELVO_API int zelvocdel(zelvooserr *err, zelvoctx *ctx, void *spare1, void *spare2);
/* zelvotrace: sets the context's trace category mask to mask (ZELVO trace
 * categories; every bit with the debug bit 0x2 of "flags1") and passes it
 * on to the OS layer. Lines deferred while no call ran are handed to the
 * callbacks first. Returns ZELVO_SUCC. spare is not read. */
ZELVO_API int zelvotrace(zelvooserr *err, zelvoctx *ctx, void *spare, uint32_t mask);
/* zelvoqry: the attribute query. code names the attribute (limits such
 * as the largest datagram, the transport's features, interface lists, the
 * default map, and entry points: code 88 the external-descriptor
 * interface into a zelvofdsupp, 89 the self-test entry, 93 the extended
 * memory copy zelvomcpyex_fn). ext: NULL or the caller's zelvoqryext whose
 * tag (ZELVO_QRY_*) matches the code, read and written only as the code
 * asks; a context in it counts only when it is live. extlen is not read.
 * No context check. Returns the attribute's value (1 when an entry point
 * was stored), or ZELVO_QRY_FAIL (all ones): an unknown code, or, with
 * err filled, a record of another tag. */
ZELVO_API int zelvoqry(zelvooserr *err, uint32_t code, void *ext, uint32_t extlen);
/* zelvo_set_param: sets one setting after creation; the only key is 1,
 * the user key: value points to the 16-byte key and length must be 8.
 * The key can be set once, and not when creation was given one.
 * ZELVO_SUCC, or ZELVO_FAIL with err's location "invalid_param" (another
 * key), "ukey_not_dynamic_param" (a key is set) or "ukey_invalid_argsz".
 * The key is copied; value stays the caller's. Statistics records made
 * earlier keep the key they had. */
ZELVO_API int zelvo_set_param(zelvooserr *err, zelvoctx *ctx, uint32_t key, void *value,
                              uint32_t length);

/* Ports and ids.
 *
 * zelvopini: opens port (client memory of zelvosz(ZELVO_OBJ_PORT) bytes) on
 * the context's addresses and writes its 64-byte port id to pid, which the
 * client hands to its peers by its own means. flags: ZELVORPC for an RPC
 * port. ZELVO_SUCC, or ZELVO_FAIL with err filled (also for a NULL port or
 * pid, or a port that is open already). ext: NULL, or a zelvoext of kind
 * ZELVO_EXT_PINI pointing to a zelvoextpini (another kind: none is used).
 * spare is not read. The first port of a context also arms the timed-wait
 * alarm when "_zelvo_udp_timed_wait_seconds" is set. port stays the
 * library's until zelvopdel; pid is the caller's again at return. */
ZELVO_API int zelvopini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *spare,
                        void *ext, uint32_t flags);
/* zelvopini_with_stats: zelvopini with a port statistics record stats
 * (ZELVO_PTSTAT_SIZE bytes, table ZELVO_TBL_PTSTAT; the library counts into
 * it until zelvopdel, it stays the caller's memory) and swappid: NULL or
 * 64 bytes that receive the port id in the other byte order as well. ext
 * may not be a ZELVO_EXT_PINI one (ZELVO_FAIL, "zelvopiniws1"). spare is
 * not read. Results as zelvopini. */
ZELVO_API int zelvopini_with_stats(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid,
                                   void *swappid, void *spare, void *ext, void *stats,
                                   uint32_t flags);
/* zelvopdel: deletes an open port: its posted receives end
 * ZELVO_CANCELED (a wait hands them back), its accept handles close and
 * its sockets are closed. ZELVO_SUCC, or ZELVO_FAIL with "zelvopdel:pt"
 * for a port that is not open (never opened, or deleted already). spare
 * and spareword are not read. port is the caller's memory again at return;
 * it may be opened again. */
ZELVO_API int zelvopdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *spare,
                        uint32_t spareword);
/* zelvo_get_epid: copies the context's own 40-byte endpoint id (the set
 * of its interconnect addresses) to out, which the client may hand to
 * peers for zelvo_collect_epid_stats. ZELVO_SUCC, or ZELVO_FAIL with the
 * internal error "zelvogepid:nullp" for a NULL out. */
ZELVO_API int zelvo_get_epid(zelvooserr *err, zelvoctx *ctx, zelvoepid *out);
/* zelvo_epid_compare: 1 when the endpoint ids a and b name the same end
 * point (each is read in either byte order), 0 when not or when one is
 * unreadable; 2 for a NULL a or b or a bad context (no error text: the
 * call has no error record). Both stay the caller's; nothing is stored. */
ZELVO_API int zelvo_epid_compare(zelvoctx *ctx, const zelvoepid *a, const zelvoepid *b);
/* zelvo_collect_epid_stats: registers stats (an endpoint statistics
 * record, ZELVO_EPSTAT_SIZE bytes, table ZELVO_TBL_EPSTAT) for the end
 * point epid names: connections to and from it made afterwards count into
 * the record. ZELVO_SUCC; ZELVO_FAIL with "zelvoces:nullp" (NULL epid or
 * stats), "duplicate_ent" (registered already) or an allocation failure.
 * epid is copied; stats stays the caller's memory and must live until
 * zelvocdel. */
ZELVO_API int zelvo_collect_epid_stats(zelvooserr *err, zelvoctx *ctx, const zelvoepid *epid,
                                       void *stats);
/* zelvo_validate_pid: checks a peer's 64-byte port id before the client
 * uses it: its format, that it speaks this context's transport and that
 * its MTU matches. ZELVO_SUCC, or ZELVO_FAIL with err's operation
 * "format_check", "proto_check", "proto2_check" or "config_check" and the
 * reason in the other information. pid is only read. */
ZELVO_API int zelvo_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid);

/* Connections.
 *
 * zelvocon: connects cnh from this context to the port whose 64-byte port
 * id the peer's client handed over (it is copied). cnh is client memory of
 * the size zelvosz(ZELVO_OBJ_CNH) gives with a ZELVO_EXT_SIZE extension that
 * names the context (a UDP handle is larger than an RDS one). On UDP the
 * connect needs ext: a zelvoext of kind ZELVO_EXT_CON pointing to a
 * zelvoextcon of version 4 whose hend_zelvoextcon names the end of cnh's
 * memory (without it the connect fails, "zelvocon:csz"). port is the
 * local port the connection belongs to, or NULL; timeout is only traced;
 * maxsends 0 keeps the window size; maxmsg is the largest message (at most
 * ZELVO_ATTR_DGRAM_MTU_MAX); ext is NULL (RDS only) or a zelvoext of kind
 * ZELVO_EXT_CON pointing to a zelvoextcon;
 * flags are ZELVORPC and ZELVOCON_LINKMTU. Returns ZELVO_SUCC when the
 * connect is under way: rqh is then ZELVO_INPROGRESS, and a later zelvowait
 * hands it back ZELVO_SUCC once the peer accepted (sends may start) or
 * ZELVO_FAIL with a sub-code. Returns ZELVO_FAIL when refused at once
 * (ZELVOSYNC, a bad port id or argument; the reason is in rqh's own error
 * record, err_zelvorqs). cnh and rqh stay the client's memory but must not
 * be touched until the wait hands rqh back; cnh until it is disconnected. */
ZELVO_API int zelvocon(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer, zelvot *port,
                       uint32_t timeout, zelvorqh *rqh, uint32_t maxsends, uint64_t maxmsg,
                       void *ext, uint32_t flags);
/* zelvocon_with_stats: zelvocon with the connect extension given as
 * arguments: stats the connection statistics record (ZELVO_CONSTAT_SIZE
 * bytes, table ZELVO_TBL_CONSTAT, or NULL; the caller's memory, counted into
 * while the connection lives) and the instance triple instance,
 * incarnation and birth (compared with an earlier connect's). spare is not
 * read. Results and ownership as zelvocon. cnh is of the size zelvosz
 * gives (as for zelvocon): where the context checks the handle's size (UDP
 * through "_zelvo_dynamic_protocol"), the call names the handle's end at
 * that size itself, so it connects without a handle-end extension. */
ZELVO_API int zelvocon_with_stats(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer,
                                  zelvot *port, uint32_t timeout, zelvorqh *rqh,
                                  uint32_t maxsends, uint64_t maxmsg, void *spare, void *stats,
                                  uint32_t instance, uint32_t incarnation, uint32_t birth,
                                  uint32_t flags);
/* zelvodis: disconnects cnh: its sends and RPCs still under way end
 * ZELVO_CANCELED, completed ones not yet handed back are withdrawn, and the
 * peer is sent a close. ZELVO_SUCC (also for a handle closed already),
 * ZELVO_FAIL with "dis7" while the connect is still under way or "dis8"
 * for NULL or a handle in no state to close. spare and spareword are not
 * read. cnh is the caller's memory again at return. */
ZELVO_API int zelvodis(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, void *spare,
                       uint32_t spareword);
/* zelvo_purge_peer: closes at once the passive ends (accept handles) of a
 * peer's connections, as a close from the peer would: the one whose
 * accept number is aconno (passed in the pointer-sized argument; 0: any),
 * with the hash value the connection-hash callback gave it (0: none), and
 * when cookielen is nonzero the connect cookie cookie of that length.
 * Without aconno the search needs port: its hash table, or every handle of
 * the context when the port has none. flags: 0x2 closes every match, else
 * the first. Returns ZELVO_SUCC when one was closed, ZELVO_NOTFOUND when
 * none matched, ZELVO_FAIL with location "zelvodelpeer" when nothing to
 * search by, no port or no cookie was given. spare is not read; cookie
 * stays the caller's. */
ZELVO_API int zelvo_purge_peer(zelvooserr *err, zelvoctx *ctx, void *port, void *aconno,
                               uint32_t hash, void *cookie, uint32_t cookielen, void *spare,
                               uint32_t flags);

/* Messages and requests.
 *
 * Caller errors of these calls (no buffers, more than ZELVO_ATTR_MVZ, more
 * than ZELVO_ATTR_DGRAM_MTU_MAX bytes, a buffer with a NULL address and a
 * nonzero length, ZELVOSYNC, a NULL handle or vector, an RPC connection or
 * port given to a plain call or the other way round, a receive on a port
 * that is not open or of another total length than the port's first, a
 * request handle that is still the library's (posted, in flight, or
 * completed and not yet handed back by a wait), a wait given both a port
 * and a request) return ZELVO_FAIL with an internal error (code 2) whose
 * location is the check's tag and whose other information is the check;
 * nothing is queued and the context stays usable. A cleared request handle,
 * or one a wait handed back, is always accepted; zelvocdel ends the
 * requests the context still held as ZELVO_CANCELED, so they serve again.
 *
 * zelvovsnd: sends one message of nbufs buffers (1 to ZELVO_ATTR_MVZ) over
 * the open connection cnh. Returns ZELVO_SUCC when the send is under way
 * (rqh ZELVO_INPROGRESS until a wait hands it back ZELVO_SUCC, or ZELVO_FAIL
 * with ZELVO_SUB_CONN when the connection failed), ZELVO_FAIL when refused
 * (connection not open: rqh is ZELVO_FAIL with ZELVO_SUB_CONN; caller
 * errors: see above). The reason of a failure is in rqh's own error record.
 * The buffers, the vector's contents and rqh must stay untouched until the
 * wait hands rqh back. spare1 and spare2 are passed on; give NULL. */
ZELVO_API int zelvovsnd(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, const zelvosegv *bufv,
                        void *spare1, zelvorqh *rqh, void *spare2, uint32_t flags);
/* zelvovrcv: posts a receive of nbufs buffers on port; a message from any
 * connection to the port lands in the first posted receive. Every receive of
 * a port has the total length of its first one. timeout is only traced; ext
 * is NULL or a zelvoextrcv; flags 0 or ZELVO_RCV_EMPTY. Returns ZELVO_SUCC
 * when posted; a wait hands rqh back ZELVO_SUCC with len_zelvorqs bytes, or
 * ZELVO_FAIL with ZELVO_SUB_TRUNC when the message was longer, or never when
 * it is cancelled (zelvocncl) or the port deleted. Returns ZELVO_FAIL for the
 * caller errors above. The buffers and rqh are the library's until then. */
ZELVO_API int zelvovrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, const zelvosegv *bufv,
                        uint32_t timeout, zelvorqh *rqh, void *ext, uint32_t flags);
/* zelvorpc_vrcv, zelvorpc_vrcv_ext: posts a receive on an RPC port (one
 * opened with ZELVORPC) for the request message of a peer's zelvovrpc; the
 * caller errors and the rules of zelvovrcv hold. bid is the caller's
 * 64-byte buffer-id area; it stays the library's with the request. lbuf
 * and lbuflen: a local buffer of lbuflen bytes for the read buffer the
 * caller sends along (its bytes land there when they travel in the
 * message), or NULL and 0; either every receive of a port has one or none
 * has. ext (zelvorpc_vrcv_ext): NULL or a zelvoextrcv. flags: 0 or
 * ZELVORPC_RCV_EMPTY (with lbuf: a receive without buffers of its own);
 * ZELVOSYNC is refused. Results: ZELVO_SUCC when posted; a wait hands rqh
 * back ZELVO_SUCC once a request message landed: the message's bytes in
 * the buffers and lbuf (len_zelvorqs counts both), the write bid of the
 * caller's RPC in *bid (the bid to answer into with zelvorpc_mcpy, as it
 * came: in the caller's byte order); or
 * ZELVO_FAIL with ZELVO_SUB_TRUNC when the message was longer. ZELVO_FAIL
 * at once for a port without ZELVORPC or a NULL bid (internal error
 * "zelvorpc_vrcv6", "zelvorpc_vrcv6_ext"), a NULL lbuf with a nonzero
 * lbuflen ("zelvorpc_vrcv:lbuf") and the caller errors above. */
#define ZELVORPC_RCV_EMPTY ZELVO_RCV_EMPTY
ZELVO_API int zelvorpc_vrcv(zelvoctx *ctx, zelvot *port, uint32_t nbufs, const zelvosegv *bufv,
                            zelvorqh *rqh, zelvobid *bid, void *lbuf, uint32_t lbuflen,
                            uint32_t flags);
ZELVO_API int zelvorpc_vrcv_ext(zelvoctx *ctx, zelvot *port, uint32_t nbufs,
                                const zelvosegv *bufv, zelvorqh *rqh, zelvobid *bid, void *lbuf,
                                uint32_t lbuflen, void *ext, uint32_t flags);
/* zelvovrpc: an RPC over an RPC connection (ZELVORPC): sends the request
 * message of nbufs buffers (1 to ZELVO_ATTR_MVZ) and arms rqh as the region
 * update of the reply buffer wbuf (wlen bytes, at most ZELVORPC_BUFMAX) in
 * the mapped region wrgn; the server answers into it with zelvorpc_mcpy.
 * The buffer id of the reply buffer is prepared when the request message
 * first goes out, and travels in it. rrgn, rbuf and rlen: a read buffer
 * for the server (at most ZELVORPC_BUFMAX bytes), or NULL; on UDP its bytes
 * travel in the request message. imd and imdlen: the buffer the reply's
 * immediate data lands in (zelvogetimd reads it back), or NULL and 0.
 * flags: 0, kept in the status block
 * (zelvorqsflg); ZELVOSYNC is refused. On a connection made with ZELVOCON_LINKMTU the
 * library adds ZELVORPC_LINKMTU, which the write bid carries to the server.
 * Result: ZELVO_SUCC whenever the RPC was taken; how it ends comes back
 * with rqh from a wait: ZELVO_SUCC when the reply landed (len_zelvorqs
 * bytes in wbuf); ZELVO_FAIL with ZELVO_SUB_TRUNC as soon as a reply
 * longer than wlen (or with more immediate data than imdlen) arrives,
 * nothing of it landed; ZELVO_FAIL with ZELVO_SUB_CONN when the connection was
 * not open or the peer is gone ("no_path", "zelvovrpc1"), when a buffer id
 * could not be prepared (the prepare's error) or the connection failed
 * under the RPC; ZELVO_TIMEDOUT when the connection timed out with the RPC
 * waiting. zelvodis of the connection ends the RPC ZELVO_CANCELED, and it
 * is never handed back; zelvocncl does not withdraw an RPC (region updates
 * are not cancelled): it returns ZELVO_NOTFOUND and the RPC goes on and
 * ends as above. len_zelvorqs counts the reply's bytes in wbuf, not its
 * immediate data (zelvogetimd). ZELVO_FAIL at once with
 * an internal error for the caller errors above and: "zelvovrpc4" (a
 * connection without ZELVORPC), "zelvovrpc5" (nbufs 0), "zelvovrpc0" (no
 * vector), "zelvoisnd3" (more than ZELVO_ATTR_MVZ buffers), "zelvorpc:rqh"
 * (rqh still the library's), "zelvovrpc6" (rqh still queued), "zelvovrpc7" (wrgn not mapped), "zelvovrpc8",
 * "zelvovrpc9" (wlen, rlen too large), "zelvovrpc10" (imdlen without imd),
 * "zelvovrpc11" (wbuf NULL with a nonzero wlen). */
#define ZELVORPC_BUFMAX 1048576u
#define ZELVORPC_LINKMTU ZELVOCON_LINKMTU
ZELVO_API int zelvovrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, const zelvosegv *bufv,
                        zelvorgn *rrgn, void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf,
                        uint64_t wlen, void *imd, uint32_t imdlen, zelvorqh *rqh,
                        uint32_t flags);
/* zelvowait: the only place where the library makes progress: it receives,
 * sends, acknowledges and retransmits, and hands back one completed request
 * at a time. port: hand back only requests of that port, or NULL. rqhp: in,
 * NULL or *rqhp NULL to take any request, or the request to wait for (not
 * with a port); out, the request handed back. timeout in milliseconds (0:
 * one round that does not block). qry: NULL or a port query with
 * ZELVO_WAIT_QDROPPED or ZELVO_WAIT_QNEEDS. flags: ZELVO_WAIT_*. Results:
 * ZELVO_SUCC with *rqhp set (ZELVO_MOREDATA with ZELVO_WAIT_MOREDATA when more
 * completed requests wait), ZELVO_POSTED when a post or a descriptor event
 * came, ZELVO_TIMEDOUT at the timeout, ZELVO_NOTFOUND when nothing the
 * caller waits for is pending, ZELVO_FAIL when a poll or receive failed (err
 * filled) or for the caller errors above. A request handed back is the
 * client's again; its status block tells how it ended (zelvorqhi). */
ZELVO_API int zelvowait(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvorqh **rqhp,
                        uint32_t timeout, zelvowaitqry *qry, uint32_t flags);
/* zelvopost: wakes the process whose context has the client id target (from
 * its zelvocini): its current or next zelvowait returns ZELVO_POSTED. Returns
 * ZELVO_SUCC when sent (or dropped for lack of socket room), ZELVO_FAIL with
 * err filled when there is no way to the target. spare and spareword are
 * not read; target is only read. */
ZELVO_API int zelvopost(zelvooserr *err, zelvoctx *ctx, const zelvocid *target, void *spare,
                        uint32_t spareword);
/* zelvocncl: withdraws a request: ZELVO_SUCC when cancelled (it is never
 * handed back), ZELVO_DONE when it completed and waits for the wait,
 * ZELVO_BUSY for a receive a message is landing in, ZELVO_NOTFOUND otherwise
 * (also for NULL). A cancelled request is the caller's again at return.
 * spare and spareword are not read. */
ZELVO_API int zelvocncl(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh, void *spare,
                        uint32_t spareword);
/* zelvo_get_rq_data_loss: for a completed RPC region update of a monitor
 * client, the local interface that lost the most data: 1 with out filled,
 * else 2. */
ZELVO_API int zelvo_get_rq_data_loss(zelvoctx *ctx, zelvorqh *rqh, zelvorqdl *out,
                                     uint32_t flags);
/* zelvorqhi: copies rqh's status block to out; 0 while its status was never
 * set, else 1. flags: ZELVO_RQHI_*. */
ZELVO_API int zelvorqhi(zelvorqh *rqh, zelvorqs *out, void *spare, uint32_t flags);
/* zelvogetimd: copies len bytes (ZELVO_MCPY_IMDLEN to ZELVO_MCPY_IMDMAX) of
 * the immediate data that came with a region update handed back
 * ZELVO_SUCC into buf. ZELVO_GETIMD_NONE: rqh is not such an update;
 * ZELVO_GETIMD_BADLEN: len out of range (buf untouched); ZELVO_GETIMD_OK;
 * ZELVO_GETIMD_LONGER: copied, and more immediate data came than len.
 * For a completed RPC (zelvovrpc) the reply's immediate data landed in the
 * imd buffer given to the RPC, which must still be there: the call copies
 * from it the bytes that landed, zeros for the rest of len, and gives
 * ZELVO_GETIMD_NONE when the reply brought none. */
#define ZELVO_GETIMD_NONE 0
#define ZELVO_GETIMD_OK 1
#define ZELVO_GETIMD_BADLEN 2
#define ZELVO_GETIMD_LONGER 5
ZELVO_API int zelvogetimd(zelvorqh *rqh, void *buf, uint32_t len);

/* Memory regions, copies and RPC.
 *
 * A region (zelvorgn, client memory of zelvosz(ZELVO_OBJ_RGN) bytes) is a
 * stretch of the client's memory that peers may copy into: a context maps
 * at most ZELVO_RGN_MAXCOUNT of them. Inside a mapped region the client
 * prepares buffers; each prepared buffer is described by a 64-byte buffer
 * id (zelvobid, zelvo_wire.h) that the client hands to the peer by its own
 * means, and that the peer names in zelvomcpy. The library owns the region
 * record from zelvommap until zelvounmap returns, and the request armed by
 * a prepare from zelvomprp until a wait hands it back or the buffer is
 * unprepared.
 *
 * zelvommap: maps rgn over *base .. *base + size. *base 0: the library
 * allocates size bytes, writes their address to *base, and frees them at
 * the unmap (a failed map writes 0 back). The library clears the record
 * whole. flags: ZELVOMAP_REFUSED is refused, other bits are only traced.
 * ZELVO_SUCC, or ZELVO_FAIL with err filled: internal error "zelvommap1"
 * (no base pointer or region, context not created), "zelvommap2" (the
 * refused flag), "zelvommap3" (rgn is mapped), "zelvommap4" (base + size
 * past 2^64); "maximum(%d) number of regions/context exeeded %d" in the
 * other information at ZELVO_RGN_MAXCOUNT regions; an allocation failure.
 * zelvounmap: unprepares every buffer of the region and unmaps it.
 * Requests armed in it stay the client's, unchanged (ZELVO_INPROGRESS);
 * updates that landed and were not handed back end ZELVO_CANCELED and are
 * never handed back. ZELVO_SUCC, or ZELVO_FAIL with "bad rgn" when rgn is
 * not mapped. word is not read.
 *
 * zelvomprp: prepares the len bytes at addr (inside the region; len at
 * most ZELVO_PRP_MAXLEN, 0 allowed) and fills bid. rqh is armed as a region
 * update (zelvorqtypMUPD, ZELVO_INPROGRESS): a wait hands it back when a
 * peer's copy landed, ZELVO_SUCC with len_zelvorqs bytes. A copy longer
 * than len, or with more than ZELVO_MCPY_IMDMAX bytes of immediate data,
 * does not land: it is dropped and rqh stays armed (the copier is not
 * told; the update landing traces it). flags: ZELVOPRP_* below; the three
 * low bits are the library's and ignored. spare1 and spare2 are not read.
 * ZELVO_FAIL with err filled: "bad rgn" (not mapped), internal error "zelvomprp:bid" (no bid),
 * "zelvomprp:rqh" (no request, or one still queued: on a pending list, the
 * completion list or armed in a region), "zelvoimprp:rpc0" (a region of
 * RPC buffers), "invalid range", "invalid length", and "no more bids"
 * (code ZELVO_ERR_NOBIDS; a region holds at most 129 buffers, a context
 * 65010 descriptors).
 * zelvomunpr: unprepares the buffer bid names; the request armed for it
 * comes back through *(zelvorqh **)armed when armed is given, not completed (it
 * is taken off whatever list holds it). ZELVO_SUCC, or ZELVO_FAIL with an
 * internal error when bid names no prepared buffer (the location field
 * keeps a tag's first 12 characters): "zelvomunpr" (no bid), "zelvomunpr: "
 * (locator outside the pool), "zelvomunpr1a", "zelvomunpr2" (its region is
 * gone), "zelvomunpr1", "zelvomunpr3" (stale or unused bid: the buffer was
 * unprepared since), "zelvomunpr:r" (an RPC's buffer).
 *
 * What the status block of a request holds, by kind: cval_zelvorqs is the
 * receive extension's value for a receive, the buffer address for a region
 * update; bid_zelvorqs is the receive's bid for an RPC receive, the region
 * (a zelvorgn *) for a region update, the caller's bid for a memory copy. */
#define ZELVO_RGN_MAXCOUNT 512u
#define ZELVOMAP_REFUSED 0x2u      /* zelvommap: refused */
#define ZELVO_PRP_MAXLEN 32768u    /* zelvomprp: largest buffer */
#define ZELVOPRP_QUIET 0x10000u    /* zelvomprp: landed updates complete without the client */
#define ZELVOUNRM 0x4000000u       /* zelvomcpy: the target buffer is not registered (UDP:
                                    * required) */
#define ZELVO_ERR_NOBIDS 11u       /* code_zelvooserr of "no more bids" */
ZELVO_API int zelvommap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint64_t *base,
                        uint64_t size, uint32_t flags);
ZELVO_API int zelvounmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t word);
ZELVO_API int zelvomprp(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid,
                        zelvorqh *rqh, uint64_t addr, uint64_t len, void *spare1,
                        void *spare2, uint32_t flags);
ZELVO_API int zelvomunpr(zelvooserr *err, zelvoctx *ctx, zelvobid *bid, void *armed,
                         uint32_t spareword);
/* Plain memory copies.
 *
 * zelvomcpy: copies ZELVO_MCPY_IMDLEN bytes of immediate data (imd; NULL
 * sends zeros) and the nbufs buffers of bufv (at most ZELVO_ATTR_MVZ, NULL
 * only when nbufs is 0) into the buffer a peer prepared and described by
 * bid (its 64-byte buffer id, in either byte order). The copy is one
 * datagram to the peer's region, without a connection, window or
 * acknowledgement: immediate data and buffers together must fit
 * ZELVO_MCPY_MAXDGRAM bytes. flags: ZELVOUNRM (required on UDP) and
 * ZELVOSYNC (the request is never queued; the result tells the outcome).
 * Results:
 *   ZELVO_SUCC: rqh is a zelvorqtypMCPY request that a wait hands back (not
 *     with ZELVOSYNC): ZELVO_SUCC with len_zelvorqs the bytes of the buffers
 *     once the datagram is sent, or ZELVO_FAIL with ZELVO_MCPY_SUB_PEER when
 *     the peer's monitor setting or address count differs from ours;
 *   ZELVO_FAIL: refused. rqh ZELVO_FAIL (not queued) with its reason in its
 *     own error record and sub-code ZELVO_MCPY_SUB_REFUSED ("ver mismatch":
 *     a bid of another version or neither byte order; "ip count 0"; "rpc
 *     bid": the bid of an RPC buffer; "too many frags": larger than one
 *     datagram; "imdlen > ZELVO_MCPY_IMDMAX": more immediate data than a
 *     prepared buffer takes; a send failure) or ZELVO_MCPY_SUB_NOPATH (no
 *     path to the peer's region, or the socket asked to retry), or ZELVO_MCPY_SUB_PEER
 *     with ZELVOSYNC. Caller errors leave rqh untouched and fill err with an
 *     internal error: "zelvomcpy3" (UDP without ZELVOUNRM), "zelvomcp:rqh"
 *     (rqh still the library's: in flight, or completed and not yet handed
 *     back by a wait), "zelvoseginit3" (a buffer with a NULL address and a
 *     nonzero length), "zelvomcpy1" (no bid or request, nbufs above
 *     ZELVO_ATTR_MVZ, no vector).
 * The owner's wait hands back the request its prepare armed: ZELVO_SUCC
 * with len_zelvorqs the bytes of the buffers, and zelvogetimd reads the
 * immediate data. An update the owner cannot take (among others one longer
 * than the prepared buffer) is dropped unseen by the copier, whose copy
 * was SUCC once sent. zelvorqhi with ZELVO_RQHI_MCPY_MD reports on a copy in
 * progress. */
#define ZELVO_MCPY_IMDLEN 32u       /* immediate data of zelvomcpy; the least for zelvomcpyex */
#define ZELVO_MCPY_IMDMAX 64u       /* immediate data a prepared buffer takes */
#define ZELVO_MCPY_MAXDGRAM 32832u  /* immediate data and buffers of one copy (UDP) */
#define ZELVO_MCPY_SUB_REFUSED 1u   /* sub-code: refused or the send failed */
#define ZELVO_MCPY_SUB_NOPATH 4u    /* sub-code: no path now, or retry */
#define ZELVO_MCPY_SUB_PEER 13u     /* sub-code: the peer's monitor or address count differs */
ZELVO_API int zelvomcpy(zelvooserr *err, zelvoctx *ctx, void *imd, zelvobid *bid, uint32_t nbufs,
                        const zelvosegv *bufv, zelvorqh *rqh, uint32_t flags);
/* The argument block of the extended copy that the attribute query hands
 * out (code 93): the same as zelvomcpy, with immediate data of imdlen
 * bytes (at least ZELVO_MCPY_IMDLEN; imd NULL sends ZELVO_MCPY_IMDLEN zero
 * bytes). A shorter length fails with "imdlen < ZELVO_ATTR_OLD_IMSZ"
 * (operation "zelvomcpyex"), a NULL block or the caller errors above with
 * an internal error ("zelvomcpyex1", "zelvomcpyex3", "zelvomcpy1"). */
typedef struct zelvomcpyargs {
  const void *imd_zelvomcpyargs;
  uint64_t imdlen_zelvomcpyargs;
  zelvobid *bid_zelvomcpyargs;
  uint32_t nbufs_zelvomcpyargs;
  const zelvosegv *bufv_zelvomcpyargs;
  zelvorqh *rqh_zelvomcpyargs;
  uint32_t flags_zelvomcpyargs;
} zelvomcpyargs;
ZELVO_ASSERT_LAYOUT(sizeof(zelvomcpyargs) == 56, "zelvomcpyargs size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvomcpyargs, bufv_zelvomcpyargs) == 32, "zelvomcpyargs bufv");
ZELVO_ASSERT_LAYOUT(offsetof(zelvomcpyargs, flags_zelvomcpyargs) == 48, "zelvomcpyargs flags");
typedef int (*zelvomcpyex_fn)(zelvooserr *err, zelvoctx *ctx, zelvomcpyargs *args);
/* RPC memory copy: the reply of an RPC, written into the caller's reply
 * buffer that bid (the write buffer id the RPC's request carried, as
 * zelvorpc_vrcv received it) names: len bytes of buf (at most
 * ZELVO_RPC_MCPY_MAXLEN) and imdlen bytes of immediate data imd (none: NULL
 * and 0). The copy goes over a connection of its own to the caller's
 * region, made on the first copy and kept for the next ones; flags:
 * ZELVOUNRM (the first copy that carries it keeps those connections in a
 * table; a context uses it on every copy or on none).
 * Results: 1, the outcome comes in rqh, a zelvorqtypMCPY request a wait
 * hands back: ZELVO_SUCC with len_zelvorqs the bytes landed once the
 * caller's side acknowledged them (on RDS once sent), or ZELVO_FAIL with
 * its reason in rqh's error record and sub-code ZELVO_MCPY_SUB_REFUSED
 * ("ver mismatch": a bid of another version, neither byte order, or an
 * update protocol this side cannot speak; "proto mismatch"; "peer not on
 * ANT"; "max pt": a 33rd region port of one caller; "unrm mix"; "too
 * long"; "zelvorpc_mcpy1": no bid; a connect or send failure),
 * ZELVO_MCPY_SUB_PEER (the address counts differ) or ZELVO_MCPY_SUB_CLOSED
 * (the connection was closed under it, among others when the caller did
 * not answer before the RPC time-out, or refused a reply longer than its
 * buffer); len_zelvorqs counts the bytes of buf, not the immediate data.
 * 2, with nothing done: rqh NULL; rqh still the library's (internal error
 * "zelvomcp:rqh"); buf NULL with a nonzero len ("zelvorpc_mcpy:buf"); a
 * bid of the current version that names a plain prepared buffer, not an
 * RPC's reply buffer ("zelvorpc_mcpy:bid"). */
#define ZELVO_RPC_MCPY_MAXLEN 1048576u  /* largest reply of one RPC memory copy */
#define ZELVO_MCPY_SUB_CLOSED 2u        /* sub-code: the copy's connection was closed */
ZELVO_API int zelvorpc_mcpy(zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh, void *buf, uint64_t len,
                            void *imd, uint64_t imdlen, uint32_t flags);

/* Network maps and health. */

/* A network-map buffer: a 16-byte header (zeros from zelvonetmappull,
 * ignored by push and compare) and the map image of the context's type.
 * NORMALANT and IPBASED images are 2084 bytes, CIDR16A ones 10432; the
 * buffer size zelvosz reports is what a client allocates. */
#define ZELVO_NETMAPBUF_HDR 16u
#define ZELVO_NETMAPBUF_IMAGE 10432u
typedef struct zelvonetmapbuf {
  uint8_t hdr_zelvonetmapbuf[ZELVO_NETMAPBUF_HDR];
  uint8_t image_zelvonetmapbuf[ZELVO_NETMAPBUF_IMAGE];
} zelvonetmapbuf;
ZELVO_ASSERT_LAYOUT(sizeof(zelvonetmapbuf) == 10448, "zelvonetmapbuf size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvonetmapbuf, image_zelvonetmapbuf) == 16, "zelvonetmapbuf image");

/* One change between two map buffers, as zelvonetmapcompare reports it and
 * zelvonetmapapply takes it: the station's IPv4 address in host order and
 * its status (0 down, any other value up). Compare clears all 44 bytes
 * before it writes a change. */
typedef struct zelvonetmapchg {
  uint32_t ip_zelvonetmapchg;
  uint32_t status_zelvonetmapchg;
  uint32_t rsv_zelvonetmapchg[9];
} zelvonetmapchg;
ZELVO_ASSERT_LAYOUT(sizeof(zelvonetmapchg) == 44, "zelvonetmapchg size");
ZELVO_ASSERT_LAYOUT(offsetof(zelvonetmapchg, status_zelvonetmapchg) == 4, "zelvonetmapchg status");
ZELVO_ASSERT_LAYOUT(offsetof(zelvonetmapchg, rsv_zelvonetmapchg) == 8, "zelvonetmapchg rsv");

/* The monitor roles are set at creation: a master watches peers' ports
 * and keeps the map, slaves take the maps the client pushes, clients
 * neither. Each map call records an entry and an exit event in the
 * context's event history. Buffers and records stay the caller's. */

/* zelvonetmappull: copies the master's working map into buf (a
 * zelvonetmapbuf, zelvosz(ZELVO_OBJ_MAPBUF) bytes) behind a header of
 * zeros. ZELVO_SUCC, or ZELVO_FAIL with "zelvomappull" on a context that
 * is not the monitor master or for a NULL buf. */
ZELVO_API int zelvonetmappull(zelvooserr *err, zelvoctx *ctx, void *buf);
/* zelvonetmappush: makes the map image of buf (a buffer pulled from the
 * master) the working map of a monitor slave and publishes it: NORMALANT
 * and CIDR16A images replace the map, an IPBASED one is merged by address
 * (known stations take the pushed state, new ones are added, none is
 * removed). ZELVO_SUCC, or ZELVO_FAIL with err filled: "zelvomappush" (not
 * a slave, or NULL buf), a map of another or a broken type, more stations
 * than a map holds (the map is left as it was). buf is only read. */
ZELVO_API int zelvonetmappush(zelvooserr *err, zelvoctx *ctx, void *buf);
/* zelvonetmapcompare: the next difference between two map buffers oldmap
 * and newmap (of the context's map type) as a zelvonetmapchg in change.
 * cursor: a uint32_t the caller sets to 0 before the first call and passes
 * back unchanged to walk on. Returns ZELVO_SUCC with one change written
 * (the last one), ZELVO_MOREDATA with one change written and more to
 * come, ZELVO_NOTFOUND when the maps do not differ, ZELVO_FAIL at the end
 * of a resumed walk or with err filled for NULL arguments or maps of
 * another type. Both maps are only read. */
ZELVO_API int zelvonetmapcompare(zelvooserr *err, zelvoctx *ctx, void *oldmap, void *newmap,
                                 void *change, void *cursor);
/* zelvonetmapapply: applies one change (a zelvonetmapchg, as compare
 * reports it) to the context's working map: the station of its address
 * goes up or down; on an IPBASED map an unknown address is added, up.
 * ZELVO_SUCC, or ZELVO_FAIL with err filled: NULL change, a context with
 * the monitor off ("ant_off") or without a working map, an address the map
 * cannot place. change is only read. */
ZELVO_API int zelvonetmapapply(zelvooserr *err, zelvoctx *ctx, void *change);
/* zelvonetmapmonitoradd: the monitor master starts watching the peer port
 * whose 64-byte port id pid the client hands in (read in either byte
 * order; copied): its stations are marked up and heart beats begin on
 * every path. cookie is the client's own value, handed back by
 * zelvogetnopathportid when every path of the port is lost. ZELVO_SUCC, or
 * ZELVO_FAIL with an internal error: "monadd not master", "monadd bad
 * pid" (NULL, unreadable, no or too many addresses), "monadd dup pid"
 * (watched already), or a station the map cannot take. */
ZELVO_API int zelvonetmapmonitoradd(zelvooserr *err, zelvoctx *ctx, zelvoid *pid, uint64_t cookie);
/* zelvonetmapmonitorremove: the master stops watching the port pid names
 * (also one whose paths were all lost and not yet taken). ZELVO_SUCC, or
 * ZELVO_FAIL with "monrem not master", "monrem bad pid" or "monremove" (not
 * watched). pid is only read. */
ZELVO_API int zelvonetmapmonitorremove(zelvooserr *err, zelvoctx *ctx, zelvoid *pid);
/* zelvogetnopathportid: takes the first watched port whose paths were all
 * lost: writes its cookie (from zelvonetmapmonitoradd) to *cookie and stops
 * watching it. ZELVO_SUCC; ZELVO_NOTFOUND with *cookie 0 when there is
 * none; ZELVO_FAIL with "zelvonopathport0" for a NULL cookie. */
ZELVO_API int zelvogetnopathportid(zelvooserr *err, zelvoctx *ctx, uint64_t *cookie);
/* zelvoqueueisc: queues rqh as an interface-status request
 * (zelvorqtypISC, ZELVO_INPROGRESS): a wait hands it back ZELVO_SUCC when
 * the working map or an early heart-beat-miss notification changed (flag
 * ZELVO_RQS_EARLYNFY), one request per change in the order queued.
 * ZELVO_SUCC, or ZELVO_FAIL with "zelvoqueueisc:rqh" for NULL or a
 * request that is still the library's. rqh is the library's until then. */
ZELVO_API int zelvoqueueisc(zelvooserr *err, zelvoctx *ctx, zelvorqh *rqh);
/* zelvogetdefaultmap: builds, without a context, the network-status map
 * a context would start with for the count IPv4 addresses of addrs
 * (uint32_t, network order, 1 to 64, none 0) into netmap
 * (zelvosz(ZELVO_OBJ_NETMAP) bytes), looking up their local interfaces.
 * ZELVO_SUCC, or ZELVO_FAIL with err filled: "zelvogetdefaultmap0" (a bad
 * count or a NULL pointer), an address 0 or one with no local interface.
 * addrs is only read. */
ZELVO_API int zelvogetdefaultmap(zelvooserr *err, void *netmap, void *addrs, uint32_t count);
/* zelvovfyip: which of the *count IPv4 addresses of addrs (uint32_t,
 * network order) are usable: on a context whose monitor keeps a NORMALANT
 * or CIDR16A map, those whose stations are up (at most 4); otherwise, and
 * with a NULL ctx, those whose local interface is up and running. Writes
 * them, each once, to verified (room for *count addresses) and their
 * number to *count. ZELVO_SUCC, or ZELVO_FAIL for a NULL count, NULL lists
 * with a nonzero count or a map that cannot tell; the reason is lost (the
 * call has no error record). addrs is only read. */
ZELVO_API int zelvovfyip(zelvoctx *ctx, void *addrs, void *verified, void *count);

/* Diagnostics.
 *
 * zelvogettabledef: the column table of statistics table tableid (one of
 * ZELVO_TBL_*): *table gets the address of its first descriptor (constant
 * data, the same address on every call) and *rows its row count (63, 27,
 * 50 and 10). Another id, or a NULL output, gives ZELVO_FAIL with err
 * filled and both outputs left as they were. */
ZELVO_API int zelvogettabledef(zelvooserr *err, zelvoctx *ctx, uint32_t tableid,
                               const zelvotbldef **table, uint64_t *rows);
/* zelvodmpctx: dumps the whole context as trace lines through the
 * callbacks (operation tag "ctx"): identity, clocks, flag words, ports,
 * memory, request queues, regions and the connection table; detail 3 and
 * above adds the full handle tables. Only a live context is dumped; a bad
 * one is ignored. spare is not read. */
ZELVO_API void zelvodmpctx(zelvoctx *ctx, void *spare, uint32_t detail);
/* zelvodmpobj: dumps one object as trace lines (operation tag "obj"): type
 * is its ZELVO_OBJ_* code and obj the caller's object (for
 * ZELVO_OBJ_ACONNO the accept number itself, cast to a pointer). A NULL
 * object or an unknown type is traced as such. obj is only read. */
ZELVO_API void zelvodmpobj(zelvoctx *ctx, uint32_t type, void *obj);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_H */
