// The bits of the context's flag words, each named once. Where one bit
// serves two readers, its one name says both. The bits of one word share
// its prefix, but for the long-standing names ZELVO_INITED, EXPORT_FDS,
// ZELVO_CTX_RDMAPT_IS_ADMPT and ANT_OFF.
#pragma once

#include <cstdint>

// Init flags of the creation arguments (iflags_zelvociniargs). Where a bit
// has several readers, its comment names what each takes from it.
// Admin port option; the network set-up also checks the used interfaces.
inline constexpr uint32_t ZELVO_INIT_PORTOPT = 0x1;
// Large send buffers; the network set-up also keeps the unused addresses,
// and refused parameter values are reported.
inline constexpr uint32_t ZELVO_INIT_BIGSND = 0x2;
inline constexpr uint32_t ZELVO_INIT_CREATE = 0x4;    // admin port option; the identity is created
inline constexpr uint32_t ZELVO_INIT_FREECLOSED = 0x8;
inline constexpr uint32_t ZELVO_INIT_NOVFY = 0x10;
inline constexpr uint32_t ZELVO_INIT_QOSREQ = 0x20;
inline constexpr uint32_t ZELVO_INIT_EXPORTFDS = 0x40;

// Call-state word callflags.
inline constexpr uint32_t ZELVO_CALL_INLIB = 0x1;   // an exported call runs
inline constexpr uint32_t ZELVO_CALL_DIRECT = 0x2;  // direct-output section

// State word flags_zelvoctx.
inline constexpr uint32_t ZELVO_INITED = 0x1;            // creation finished
// A post arrived: set by every accepted post, cleared by the wait that
// returns ZELVO_POSTED.
inline constexpr uint32_t ZELVO_FLG_POSTED = 0x8;
inline constexpr uint32_t ZELVO_FLG_ADMWRITE = 0x40;     // a write is wanted on the admin sockets
// Created with init flag 0x2 (large send buffers); the monitor also reads
// it as "run the periodic interface check outside the master".
inline constexpr uint32_t ZELVO_FLG_BIGSND = 0x80;
inline constexpr uint32_t ZELVO_FLG_FASTREAP = 0x100;    // a fast reaping pass is asked for
// UDP was forced although RDS is linked: connects check the handle size.
inline constexpr uint32_t ZELVO_FLG_CHKHDL = 0x2000000;

// Init-flags word iflags_zelvoctx.
inline constexpr uint32_t ZELVO_IFLG_DEFSTAT = 0x1;      // the default statistics record is in use
inline constexpr uint32_t ZELVO_IFLG_DYNCREDIT = 0x2;    // dynamic credit count
inline constexpr uint32_t ZELVO_IFLG_UKEY = 0x20;        // the user key is set
// RPC in use (an RPC connect or memory copy was made); the no-path pass
// then pings the paths of RPC connections.
inline constexpr uint32_t ZELVO_IFLG_RPCCON = 0x80;
// The RDS large-datagram self-test ran (it runs once per context, before
// the first RPC connect, RPC port or memory copy).
inline constexpr uint32_t ZELVO_IFLG_RDSVFY = 0x100;
// The admin sockets are zero-copy capable; the accept path then also keeps
// the port flag of an accept message.
inline constexpr uint32_t ZELVO_IFLG_ZCADM = 0x200;
inline constexpr uint32_t ZELVO_IFLG_RDMAPT = 0x400;     // a separate RDMA port exists
inline constexpr uint32_t ZELVO_IFLG_POSTPT = 0x800;     // the post port is open
inline constexpr uint32_t ZELVO_IFLG_FREECLOSED = 0x1000;  // free closed handles at once (init flag 0x8)
inline constexpr uint32_t ZELVO_CTX_RDMAPT_IS_ADMPT = 0x2000;  // the admin port serves as RDMA port
inline constexpr uint32_t ZELVO_IFLG_NOVFY = 0x4000;     // the client asked for no self-test (init flag 0x10)
inline constexpr uint32_t ZELVO_IFLG_ALLIPS = 0x8000;    // every configured address on one subnet
inline constexpr uint32_t ZELVO_IFLG_IFDOWN = 0x10000;   // an unused address has no usable interface
inline constexpr uint32_t ZELVO_IFLG_QOSPT = 0x20000;    // QoS ports exist
inline constexpr uint32_t ZELVO_IFLG_NOQOS = 0x40000;    // QoS unavailable or disabled
inline constexpr uint32_t ZELVO_IFLG_ADMQOS = 0x80000;   // the admin QoS is chosen
// The monitor is on with an IPBASED map: paths check station ids.
inline constexpr uint32_t ZELVO_IFLG_ANTIPB = 0x100000;
inline constexpr uint32_t ZELVO_IFLG_GUARDED = 0x200000; // dumps walk lists with the guarded scan
inline constexpr uint32_t ZELVO_IFLG_QOSREQ = 0x400000;  // QoS ports asked for (init flag 0x20)
inline constexpr uint32_t ZELVO_IFLG_INETCTX = 0x800000; // the client's inet context is held
inline constexpr uint32_t ZELVO_IFLG_POSTADDR = 0x1000000;  // a post address was given
inline constexpr uint32_t EXPORT_FDS = 0x4000000;        // descriptor export allowed (init flag 0x40)
// Two-lane QoS chosen by flags1: new ports take QoS level 0 instead of 4.
inline constexpr uint32_t ZELVO_IFLG_QOS2LANE = 0x8000000;
inline constexpr uint32_t ZELVO_IFLG_NOKEYRPT = 0x10000000;  // the missing-key report was made

// Option word flags1_zelvoctx.
inline constexpr uint32_t ZELVO_F1_DEBUGFILES = 0x1;      // read the debug setting files
inline constexpr uint32_t ZELVO_F1_ALLCATS = 0x2;         // every trace category
inline constexpr uint32_t ZELVO_F1_NOLEVELED = 0x4;       // leveled callback never used
inline constexpr uint32_t ZELVO_F1_ANDMASK = 0x8;         // leveled mask word ANDed with trcflags
inline constexpr uint32_t ZELVO_F1_VFYSOFT = 0x80;        // a failed self-test is tolerated
inline constexpr uint32_t ZELVO_F1_MTU1500 = 0x100;       // MTU 1500, MTU differences tolerated
// The context dump runs for an assertion; every context dump at full detail.
inline constexpr uint32_t ZELVO_F1_ASSERTDMP = 0x400;
inline constexpr uint32_t ZELVO_F1_DMPASSERT = 0x800;     // dump the context on assertion
inline constexpr uint32_t ZELVO_F1_CTXHDL = 0x1000;       // the context is the trace handle
inline constexpr uint32_t ZELVO_F1_HEXDUMP = 0x4000;      // the context dump adds hex dumps of objects
inline constexpr uint32_t ZELVO_F1_NOSEQ = 0x8000;        // trace id and sequence print as 0
inline constexpr uint32_t ZELVO_F1_MINOR4 = 0x10000;      // protocol minor version 4 instead of 5
inline constexpr uint32_t ZELVO_F1_PROCTIMES = 0x40000;   // sample process times around waits
inline constexpr uint32_t ZELVO_F1_NOPOST = 0x100000;     // no post socket
inline constexpr uint32_t ZELVO_F1_COMPLTRC = 0x200000;   // completion lines for every request kind
inline constexpr uint32_t ZELVO_F1_INTERR = 0x400000;     // report assertions to slot 2
inline constexpr uint32_t ZELVO_F1_NOQOS = 0x800000;      // QoS disabled
inline constexpr uint32_t ZELVO_F1_QOS2LANE = 0x1000000;  // two-lane QoS

// Monitor flags word aflags_zelvoctx.
inline constexpr uint32_t ZELVO_ANT_MAPCHG = 0x1;         // working map changed, not published
inline constexpr uint32_t ZELVO_ANT_NOHB = 0x2;           // no heart-beat sending
inline constexpr uint32_t ZELVO_ANT_NFYCHG = 0x8;         // early-notification state changed
inline constexpr uint32_t ZELVO_ANT_IFPROB = 0x10;        // local interface problem suspected
inline constexpr uint32_t ANT_OFF = 0x80;                 // the monitor is off
inline constexpr uint32_t ZELVO_ANT_EARLYNFY = 0x4000;    // early heart-beat-miss notification
inline constexpr uint32_t ZELVO_ANT_SLAVE = 0x20000;
inline constexpr uint32_t ZELVO_ANT_CLIENT = 0x40000;
inline constexpr uint32_t ZELVO_ANT_MASTER = 0x2000000;

// Monitor options antopts_zelvoctx (_zelvo_ant_options).
inline constexpr uint32_t ZELVO_ANTOPT_IPBASED = 0x1;     // IPBASED maps
inline constexpr uint32_t ZELVO_ANTOPT_MASK16 = 0x2;      // added addresses need mask length 16
inline constexpr uint32_t ZELVO_ANTOPT_FULLMAGIC = 0x4;   // IPBASED maps need the full magic
inline constexpr uint32_t ZELVO_ANTOPT_CIDR16A = 0x10;    // CIDR16A maps
inline constexpr uint32_t ZELVO_ANTOPT_PINGS = 0x1000;    // path pings on from creation
inline constexpr uint32_t ZELVO_ANTOPT_TRACE = 0x100000;  // creation and history lines whatever the level
inline constexpr uint32_t ZELVO_ANTOPT_MAPDUMP = 0x200000;  // history lines add map dumps

// Zero-copy flags zcpyflg_zelvoctx (_zelvo_zcpy_flags).
// The retry decision of a zero-copy receive or memory copy that failed.
inline constexpr uint32_t ZELVO_ZCPY_RCV_REISSUE = 0x1;     // a receive's 110 is reissued directly
inline constexpr uint32_t ZELVO_ZCPY_RCV_NOFAIL2 = 0x2;     // overrides ZELVO_ZCPY_RCV_FAIL2
inline constexpr uint32_t ZELVO_ZCPY_RCV_QUERY = 0x4;       // a receive retries through a key query
inline constexpr uint32_t ZELVO_ZCPY_RCV_FAIL2 = 0x8;       // a receive not retried fails with 2
inline constexpr uint32_t ZELVO_ZCPY_MCPY_REISSUE = 0x10;   // a copy's 110 is reissued directly
inline constexpr uint32_t ZELVO_ZCPY_MCPY_QUERY = 0x20;     // a copy retries through a key query
inline constexpr uint32_t ZELVO_ZCPY_FAIL_FINAL = 0x10000;  // a transfer that failed with 2 is not retried
// RDS registration keys.
inline constexpr uint32_t ZELVO_ZCPY_READONLYRPC = 0x100;   // RPC read buffers are registered read-only
inline constexpr uint32_t ZELVO_ZCPY_NOUSEONCE = 0x200;     // keys are not use-once
inline constexpr uint32_t ZELVO_ZCPY_KEEPKEYS = 0x2000;     // ... and are kept at unprepare
// A read-bid, and a write-bid, registration asked to wait is tried again.
inline constexpr uint32_t ZELVO_ZCPY_RETRYREAD = 0x800;
inline constexpr uint32_t ZELVO_ZCPY_RETRYWRITE = 0x1000;
inline constexpr uint32_t ZELVO_ZCPY_PULLREAD = 0x4000;     // pulls ask for a fenced read
// A connection is closed with its close message: by every no-path close,
// and when an RDMA push fails to start.
inline constexpr uint32_t ZELVO_ZCPY_NPCLOSE = 0x20000;
// RDMA fault injection: on, and on the first pending zero copy instead of
// the request itself; bits 20 to 23 give n of the spacing,
// ((1 << n) + 1) * 1024 ms. With injection on, the zero-copy pass also
// writes its INJECT lines and dumps, and with both bits it takes a
// cancelled receive for one to retry.
inline constexpr uint32_t ZELVO_ZCPY_INJPENDING = 0x40000;
inline constexpr uint32_t ZELVO_ZCPY_INJECT = 0x80000;
inline constexpr unsigned ZELVO_ZCPY_INJSHIFT = 20;
inline constexpr uint32_t ZELVO_ZCPY_MCPY_OOO = 0x1000000;  // memory copies complete out of order
// RPC receives complete out of order: they need not wait for zero copies.
inline constexpr uint32_t ZELVO_ZCPY_RCV_OOO = 0x2000000;

// The region RPC diagnostics block's two words, set by the BDP debug
// parameter (and dis at creation): the enable word ena and the disable
// word dis. Every reader takes its bit from here.
inline constexpr uint32_t ZELVO_RPCENA_SUMMARY = 0x1;       // deletion emits a forced summary first
inline constexpr uint32_t ZELVO_RPCENA_PERIODIC = 0x2;      // periodic summaries
inline constexpr uint32_t ZELVO_RPCENA_IDLE = 0x8;          // idle and region accounting
inline constexpr uint32_t ZELVO_RPCENA_TRCFIRST = 0x1000;   // trace an event once per period
inline constexpr uint32_t ZELVO_RPCENA_TRCEVERY = 0x2000;   // trace every event
// Path pings.
inline constexpr uint32_t ZELVO_RPCENA_PINGADM = 0x10;      // also the admin-port pairs of 0 and 2
inline constexpr uint32_t ZELVO_RPCENA_PINGACK = 0x20;      // also sel 3 with an acknowledgement ping
inline constexpr uint32_t ZELVO_RPCENA_PINGRDS = 0x200;     // pings on RDS too
inline constexpr uint32_t ZELVO_RPCENA_PINGEXCL = 0x4000;   // the excluded selector is pinged all the same
inline constexpr uint32_t ZELVO_RPCENA_MCPFIRST = 0x8000;   // the connector record keeps the first connect
inline constexpr uint32_t ZELVO_RPCENA_PINGEMPTY = 0x10000; // every ping is an empty datagram
inline constexpr uint32_t ZELVO_RPCENA_PINGPERLIM = 0x20000;  // periodic passes at most every 4000 ms
inline constexpr uint32_t ZELVO_RPCENA_PINGSAMEW = 0x40000;   // a pair pinged in this wait call is pinged again
inline constexpr uint32_t ZELVO_RPCENA_PINGOFF = 0x80000;     // passes count but never ping
inline constexpr uint32_t ZELVO_RPCENA_PINGPERTRC = 0x400000; // trace periodic passes
inline constexpr uint32_t ZELVO_RPCENA_PINGNOLIM = 0x800000;  // no send-path rate limit
inline constexpr uint32_t ZELVO_RPCENA_MCPALERT = 0x8000000;  // missing-copy alerts
inline constexpr uint32_t ZELVO_RPCENA_PINGNOCHG = 0x20000000;  // a changed destination does not force a ping
inline constexpr uint32_t ZELVO_RPCENA_PINGTRC = 0x40000000;    // trace every pass

inline constexpr uint32_t ZELVO_RPCDIS_NOPINGS = 0x1;       // no ping passes
inline constexpr uint32_t ZELVO_RPCDIS_PINGSOFF = 0x2;      // passes count but never ping
inline constexpr uint32_t ZELVO_RPCDIS_NODEAD = 0x4;        // an invalidation marks no region dead
inline constexpr uint32_t ZELVO_RPCDIS_FAKEUS = 0x8;        // line times from the ms clock
inline constexpr uint32_t ZELVO_RPCDIS_NOBLKLINE = 0x10;
inline constexpr uint32_t ZELVO_RPCDIS_NOREACTLINE = 0x20;
inline constexpr uint32_t ZELVO_RPCDIS_NOMARKLINE = 0x40;
inline constexpr uint32_t ZELVO_RPCDIS_NOWARNLINE = 0x80;
inline constexpr uint32_t ZELVO_RPCDIS_NOUNMAPLINE = 0x100;
inline constexpr uint32_t ZELVO_RPCDIS_NOMISSEDUNMAP = 0x400;
inline constexpr uint32_t ZELVO_RPCDIS_NOCIP = 0x800;
inline constexpr uint32_t ZELVO_RPCDIS_NOCNCL = 0x1000;     // the RPC side of an invalidation does nothing
inline constexpr uint32_t ZELVO_RPCDIS_NODEADLINE = 0x2000; // ... no marking-dead line; short stall-dump line
inline constexpr uint32_t ZELVO_RPCDIS_NODIS = 0x4000;      // the RPC side of a disconnect does nothing
inline constexpr uint32_t ZELVO_RPCDIS_NOLEAK = 0x8000;     // an unprepare counts no leaked key
inline constexpr uint32_t ZELVO_RPCDIS_NOPARAMLINE = 0x10000;  // no "BDSDIAG param" line
inline constexpr uint32_t ZELVO_RPCDIS_NOBADRGN = 0x20000;
inline constexpr uint32_t ZELVO_RPCDIS_NOEVENTS = 0x40000;  // no event recording
inline constexpr uint32_t ZELVO_RPCDIS_NOSUMMARY = 0x80000;
inline constexpr uint32_t ZELVO_RPCDIS_NOREACT = 0x100000;
inline constexpr uint32_t ZELVO_RPCDIS_PATHDIAG = 0x400000; // the no-path diagnosis skips its 0x800 mark
inline constexpr uint32_t ZELVO_RPCDIS_NOPING = 0x1000000;  // no RPC path ping from the transmission
inline constexpr uint32_t ZELVO_RPCDIS_PINGMARK = 0x2000000;   // a kind-10 ping becomes a marker
inline constexpr uint32_t ZELVO_RPCDIS_PINGNOACK = 0x4000000;  // a kind-11 ping becomes kind 10
inline constexpr uint32_t ZELVO_RPCDIS_PINGNOFRESH = 0x8000000;  // no freshness skip

// Peer-dump option word.
inline constexpr uint32_t ZELVO_PEERDMP_STALL = 0x1;        // stall dumps allowed
