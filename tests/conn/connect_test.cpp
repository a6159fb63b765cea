// Connect, active side: the refusals of zelvocon with their error texts,
// sub-codes and nothing sent; the handle-size check; the instance check;
// handles and requests still in use; the connect protocols a port id may
// name.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "core/aggport_rec.h"
#include "connect_kit.h"

using namespace connkit;

namespace {

// One refused connect: what to ask for and what the request must say afterwards. The port id is
// given as a function because the peer's address and port are known only once its socket exists
// inside the namespace, long after the table is built.
struct refusal {
  const char *what;
  zelvoid (*pid)(const Peer &);
  uint64_t maxmsg;
  uint32_t flags;
  uint32_t cookielen;
  const char *op;
  const char *loc;
  // Only the rows whose text is fixed apart from the process id give one; null skips the
  // comparison, while op and loc are compared in every row.
  const char *oi;          // other-info text, <pid> for this process id; null: not checked
  // The sub-code is 1 in the rows where the port id itself cannot be used (version, protocols,
  // address count, marker, format mark) and 0 in the rows about the cookie, the RPC mode and the
  // message size.
  uint32_t subcode;
};

zelvoid pid_version(const Peer &p) { return p.portid(0x01, ZELVOID_FLG_ANT, 1); }
// The error text prints the protocol in hex without a prefix, so 0x21 shows up as "(21)".
zelvoid pid_proto21(const Peer &p) { return p.portid(0x21); }
zelvoid pid_proto10(const Peer &p) { return p.portid(0x10); }
// The last argument lands in byte 33 of the id, over the 2 that put_aggpid wrote there, so only
// the transport differs from a usable id.
zelvoid pid_rds(const Peer &p) { return p.portid(0x01, ZELVOID_FLG_ANT, 0, 3); }
// With a count of 0, put_aggpid leaves the address and port bytes zero as well.
zelvoid pid_noip(const Peer &p) { return p.portid(0x01, ZELVOID_FLG_ANT, 0, 2, 0); }
zelvoid pid_rpc(const Peer &p) { return p.portid(0x01, ZELVOID_FLG_ANT | ZELVOID_FLG_RPC); }
zelvoid pid_plain(const Peer &p) { return p.portid(0x01); }
// The field is overwritten after the id was laid out; the expected text names its offset 6, the
// place where portid writes the mark, and prints the wrong value as 1234.
zelvoid pid_badmagic(const Peer &p) {
  zelvoid id = p.portid(0x01);
  id.magic_zelvoid = 0x1234;
  return id;
}
zelvoid pid_badmarker(const Peer &p) {
  zelvoid id = p.portid(0x01);
  id.estr_zelvoid = 0x11223344;
  return id;
}

// Each row runs against the same context and peer, so a refusal that left something behind would
// show in the checks of that row or in the totals after the loop.
TEST(Connect, RefusalsFillTheRecordAndSendNothing) {
  const refusal rows[] = {
      {"version", pid_version, 8192, 0, 0, "ver mismatch", "zelvocon",
       "Peer IPC port id version is misunderstood (1).  See trace file for more details (ospid: "
       "<pid>).",
       1},
      {"connect protocol 0x21", pid_proto21, 8192, 0, 0, "con proto mismatch", "zelvocon",
       "Peer IPC port is running an unknown connect protocol (21).  See trace file for more "
       "details (ospid: <pid>).",
       1},
      {"connect protocol 0x10", pid_proto10, 8192, 0, 0, "con proto mismatch", "zelvocon", nullptr,
       1},
      {"transport", pid_rds, 8192, 0, 0, "proto mismatch", "zelvocon",
       "Protocol of this IPC does not match remote (127.0.0.1). ZELVO IPC libraries must be the "
       "same version. [local: UDP,remote: RDS]",
       1},
      {"no address", pid_noip, 8192, 0, 0, "ip count 0", "zelvocon", nullptr, 1},
      {"marker", pid_badmarker, 8192, 0, 0, "bad port id", "zelvocon", nullptr, 1},
      {"format mark", pid_badmagic, 8192, 0, 0, "internal", "zelvocon:pid",
       "Could not understand port id format.  ZELVO IPC libraries must be the same version on "
       "all nodes. [off=6,maj=1234,exp=4c89]",
       1},
      {"cookie length", pid_plain, 8192, 0, 129, "internal", "zelvoicon1",
       "Peer cookie exceeded max length (129, max 128).", 0},
      {"RPC port, plain connect", pid_rpc, 8192, 0, 0, "internal", "zelvocon6", nullptr, 0},
      {"RPC connect, plain port", pid_plain, 8192, ZELVORPC, 0, "internal", "zelvocon7", nullptr, 0},
      {"largest message", pid_plain, 63385, 0, 0, "internal", "zelvocon4b", nullptr, 0},
  };
  ZT_NETNS({}, [&] {
    Conn good;  // outlives the context, where its connect stays pending
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    for (const refusal &r : rows) {
      SCOPED_TRACE(r.what);
      // A fresh handle and request per row keep an earlier row's error text from satisfying a
      // later one. This one may die before the context because a refused connect leaves nothing
      // linked, which the checks at the end of the row prove.
      Conn k;
      // The buffer is larger than the 129 bytes of the cookie row, so that row is refused for its
      // length and still points at real memory; the other rows pass length 0.
      uint8_t cookie[200] = {};
      k.cext.cookie_zelvoextcon = cookie;
      k.cext.cookielen_zelvoextcon = r.cookielen;
      const zelvoid id = r.pid(p);
      // zelvocon returns 2 for a refusal and 1 for a connect that was started and is pending.
      EXPECT_EQ(k.connect(c.ctx, &id, r.maxmsg, r.flags), 2);
      const zelvooserr &e = k.rqh.err_zelvorqh;
      EXPECT_STREQ(e.op_zelvooserr, r.op);
      EXPECT_STREQ(e.loc_zelvooserr, r.loc);
      if (r.oi != nullptr) {
        std::string want = r.oi;
        const std::string pid = std::to_string(getpid());
        // Each round puts the process id in place of one marker; the loop ends because digits
        // never form a new marker.
        for (size_t at; (at = want.find("<pid>")) != std::string::npos;) want.replace(at, 5, pid);
        EXPECT_EQ(std::string(e.oi_zelvooserr), want);
      }
      EXPECT_EQ(k.status(), ZELVO_FAIL);
      EXPECT_EQ(k.subcode(), r.subcode);
      // The refused handle must not point back at its request, and the request must stand neither
      // on the queue of pending connects nor on the completion queue, or a later wait would hand
      // it out.
      EXPECT_EQ(k.cnh->crqh_zelvocnh, nullptr);
      EXPECT_TRUE(szelvoq_empty(&c.ctx->conn_zelvoctx.conq_zelvoctx));
      EXPECT_TRUE(szelvoq_empty(&c.ctx->xfer_zelvoctx.complq_zelvoctx));
    }
    // The counter and the peer's socket are checked separately: the first shows that no connect
    // was counted as sent, the second that no datagram arrived.
    EXPECT_EQ(c.ctx->mstat_zelvoctx->snt_con_msg_zelvomstat, 0u);
    EXPECT_TRUE(p.recv(200).empty());
    // A synchronous connect is refused before the request is touched.
    Conn k;
    const zelvoid id = p.portid();
    EXPECT_EQ(k.connect(c.ctx, &id, 8192, 0x80000000u), 2);
    EXPECT_STREQ(k.rqh.err_zelvorqh.loc_zelvooserr, "zelvocon1");
    // Conn starts with a zeroed request, so a status of 0 means that it was never set. The error
    // record is filled all the same, as the location just checked shows.
    EXPECT_EQ(k.status(), 0u);
    EXPECT_TRUE(p.recv(100).empty());
    // After all of them the context connects: the connect goes out.
    EXPECT_EQ(good.connect(c.ctx, &id), 1) << good.rqh.err_zelvorqh.loc_zelvooserr;
    EXPECT_EQ(good.status(), static_cast<uint32_t>(ZELVO_INPROGRESS));
    EXPECT_FALSE(p.recv(1000).empty());
  });
}

// The handle's size is taken from the distance between the handle and the end address in the
// extension record. An end at the RDS size reports 3120 where 16016 is expected; an end 8 bytes
// before the handle is called invalid and reports size 0.
TEST(Connect, HandleSizeCheck) {
  struct row {
    long end;          // handle end relative to the handle, bytes
    int result;
    const char *reason;
    unsigned size;
  };
  // The sizes are made signed because the table also holds an end that lies before the handle.
  const long udp = static_cast<long>(zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP));
  const long rds = static_cast<long>(zelvo_cnh_size(ZELVO_SWIN_SLOTS_RDS));
  const row rows[] = {
      {udp, 1, nullptr, 0},
      {rds, 2, "incorrect size", 3120},
      {-8, 2, "invalid end address", 0},
  };
  ZT_NETNS({}, [&] {
    // Handles outlive the context: a pending connect stays linked in it.
    Conn ks[3];
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    for (size_t i = 0; i < 3; i++) {
      const row &r = rows[i];
      SCOPED_TRACE(r.end);
      Conn &k = ks[i];
      k.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(k.cnh) + r.end;
      const zelvoid id = p.portid();
      ASSERT_EQ(k.connect(c.ctx, &id), r.result);
      if (r.result == 1) {
        // The datagram is read here, so an accepted handle is known to have led to a real connect
        // and not just to a result of 1.
        EXPECT_FALSE(p.recv(1000).empty());
        continue;
      }
      const zelvooserr &e = k.rqh.err_zelvorqh;
      EXPECT_STREQ(e.loc_zelvooserr, "zelvocon:csz");
      char want[256];
      // The text contains the handle's and the end's addresses, so it can only be built at run
      // time, from the same two pointers the connect was given.
      std::snprintf(want, sizeof want,
                    "ZELVO: connect handle [%s] - cnh=%p align=%p size=%u expected=16016 "
                    "(isz=3120 required=yes proto=UDP lib=ipc_rds)",
                    r.reason, static_cast<void *>(k.cnh), k.cext.hend_zelvoextcon, r.size);
      // The expected text is cut to 159 characters, so a longer message must arrive truncated at
      // that point; a shorter one is compared whole.
      EXPECT_EQ(std::string(e.oi_zelvooserr), std::string(want).substr(0, 159));
      EXPECT_EQ(k.status(), ZELVO_FAIL);
      EXPECT_EQ(k.subcode(), 1u);
    }
    // Forced UDP requires the check: without a handle end the size is 0.
    Conn &k = ks[1];
    // The handle was refused before and is free to use again, but its request still holds that
    // refusal. Clearing it makes sure the location checked below comes from this call.
    k.rqh = zelvorqh{};
    k.cext.version_zelvoextcon = 3;
    const zelvoid id = p.portid();
    EXPECT_EQ(k.connect(c.ctx, &id), 2);
    EXPECT_STREQ(k.rqh.err_zelvorqh.loc_zelvooserr, "zelvocon:csz");
  });
}

// The first connect sets the context's triple and later ones are held against it. {5,2,7} agrees
// in words 0 and 2 and moves word 1 from 1 to 2; {6,2,7} differs in word 0 and {5,9,8} in word 2,
// so both are refused.
TEST(Connect, InstanceTripleOfTheConnects) {
  struct row {
    uint32_t w[3];
    int result;
  };
  const row rows[] = {{{5, 1, 7}, 1}, {{5, 2, 7}, 1}, {{6, 2, 7}, 2}, {{5, 9, 8}, 2}};
  ZT_NETNS({}, [&] {
    Conn ks[4];
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    for (size_t i = 0; i < 4; i++) {
      const row &r = rows[i];
      Conn &k = ks[i];
      std::copy(r.w, r.w + 3, k.cext.word_zelvoextcon);
      const zelvoid id = p.portid();
      EXPECT_EQ(k.connect(c.ctx, &id), r.result) << i;
      if (r.result == 2) {
        EXPECT_STREQ(k.rqh.err_zelvorqh.loc_zelvooserr, "con_inst_che");  // the field holds 12
        EXPECT_EQ(k.subcode(), 0u);
        // The count runs over the whole trace so far: the first refusal, at i = 2, gives one line
        // and the second, at i = 3, gives two.
        EXPECT_EQ(c.lines("ZELVOCON instance number binc check failed cached 5/7 args"), i - 1);
      }
    }
    EXPECT_EQ(c.ctx->conn_zelvoctx.inst_zelvoctx[0], 5u);
    // Word 1 stays at 2: the 9 of the last row came with a refused connect and must not be stored.
    EXPECT_EQ(c.ctx->conn_zelvoctx.inst_zelvoctx[1], 2u);
    EXPECT_EQ(c.ctx->conn_zelvoctx.inst_zelvoctx[2], 7u);
    // Two datagrams for four calls: the refused connects sent nothing.
    EXPECT_EQ(p.drain(), 2u);
  });
}

TEST(Connect, HandlesAndRequestsStillInUseAreRefused) {
  ZT_NETNS({}, [&] {
    Conn a, b;
    zelvorqh r2{};
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    const zelvoid id = p.portid();
    ASSERT_EQ(a.connect(c.ctx, &id), 1);
    // Kept to show later that the refused attempts did not give the pending connect a new number.
    const uint32_t sconno = a.win().sconno_zelvoswin;
    // The pending request again, on another handle.
    zelvocnh *other = b.cnh;
    EXPECT_EQ(zelvocon(c.ctx, other, &id, nullptr, 0, &a.rqh, 0, 8192, &b.ext, 0), 2);
    EXPECT_STREQ(a.rqh.err_zelvorqh.loc_zelvooserr, "zelvocon:rqh");
    // The refusal writes its error text into the request it was given, which is the pending one,
    // but must leave the status alone, or the caller would take the running connect for finished.
    EXPECT_EQ(a.status(), ZELVO_INPROGRESS);
    // The pending handle again, with a fresh request.
    b.ext.kind_zelvoext = ZELVO_EXT_CON;
    a.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(a.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
    a.ext.kind_zelvoext = ZELVO_EXT_CON;
    a.ext.ptr_zelvoext = &a.cext;
    // The request has to be a fresh one, since a pending request is refused by its own check, with
    // location zelvocon:rqh, and this case is about the handle.
    EXPECT_EQ(zelvocon(c.ctx, a.cnh, &id, nullptr, 0, &r2, 0, 8192, &a.ext, 0), 2);
    EXPECT_STREQ(r2.err_zelvorqh.loc_zelvooserr, "zelvocon:cnh");
    EXPECT_EQ(r2.rqs_zelvorqh.zelvorqsstatus, static_cast<uint32_t>(ZELVO_FAIL));
    // The first connect is untouched and still pending.
    EXPECT_EQ(a.win().sconno_zelvoswin, sconno);
    EXPECT_EQ(a.cnh->crqh_zelvocnh, &a.rqh);
    // When both ends of the queue head point at the same links, the queue holds exactly one entry,
    // so neither refused attempt was added.
    EXPECT_EQ(c.ctx->conn_zelvoctx.conq_zelvoctx.next_szelvoq, &a.rqh.links_zelvorqh);
    EXPECT_EQ(c.ctx->conn_zelvoctx.conq_zelvoctx.prev_szelvoq, &a.rqh.links_zelvorqh);
  });
}

// Protocol 0 sends the short message of 224 admin bytes; 0x01 and 0x11 send the longer one, whose
// 292 bytes grow by the cookie's length: 302 for 10 bytes and 420 for 128.
TEST(Connect, ConnectProtocolsAndCookies) {
  struct row {
    uint8_t conproto;
    uint32_t cookielen;
    uint16_t kind;
    size_t admlen;
  };
  const row rows[] = {
      {0x00, 0, ZELVOMADM_CON, 224},     {0x01, 0, ZELVOMADM_CONU, 292},
      {0x11, 0, ZELVOMADM_CONU, 292},    {0x01, 10, ZELVOMADM_CONU, 302},
      {0x01, 128, ZELVOMADM_CONU, 420},
  };
  ZT_NETNS({}, [&] {
    Conn ks[5];
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    for (size_t i = 0; i < 5; i++) {
      const row &r = rows[i];
      SCOPED_TRACE(static_cast<int>(r.conproto) * 1000 + static_cast<int>(r.cookielen));
      Conn &k = ks[i];
      uint8_t cookie[128];
      // Rising values from 1 to 128 make a shifted or zeroed cookie visible in the comparison.
      for (size_t b = 0; b < sizeof cookie; b++) cookie[b] = static_cast<uint8_t>(b + 1);
      k.cext.cookie_zelvoextcon = cookie;
      k.cext.cookielen_zelvoextcon = r.cookielen;
      const zelvoid id = p.portid(r.conproto);
      ASSERT_EQ(k.connect(c.ctx, &id), 1);
      ConMsg m;
      m.b = p.recv(1000);
      ASSERT_EQ(m.b.size(), kAdm + r.admlen);
      EXPECT_EQ(m.kind(), r.kind);
      // The handle keeps 1 for both 0x01 and 0x11, so the two cannot be told apart from it
      // afterwards.
      EXPECT_EQ(k.cnh->conproto_zelvocnh, r.conproto == 0 ? 0u : 1u);
      if (r.kind == ZELVOMADM_CONU) {
        // The cookie part starts 272 bytes into the admin message. Its length field covers 16
        // bytes ahead of the cookie, the cookie and 4 bytes after it: a 10-byte cookie gives 30,
        // and 272 + 30 is the 302 of the table.
        const size_t x = kAdm + 272;
        EXPECT_EQ(get16(m.b, x + 10, false), 16 + r.cookielen + 4);
        EXPECT_EQ(get16(m.b, x + 14, false), r.cookielen);
        EXPECT_EQ(0, std::memcmp(&m.b[x + 16], cookie, r.cookielen));
      }
    }
  });
}

TEST(Connect, RouteListAndQos) {
  ZT_NETNS({}, [&] {
    Conn ks[4];
    Ctx c;
    ASSERT_TRUE(c.made);
    Peer p;
    const zelvoid id = p.portid();
    const uint32_t local = c.admin_ip();
    // Peer address 0 through admin member 0.
    zelvoconroute good{p.ip, 1, {local, 0, 0, 0}};
    ks[0].cext.routes_zelvoextcon = &good;
    ks[0].cext.nroutes_zelvoextcon = 1;
    ASSERT_EQ(ks[0].connect(c.ctx, &id), 1);
    // Bit 0 stands for admin member 0, the one local address listed.
    EXPECT_EQ(ks[0].cnh->routes_zelvocnh[0], 0x1u);
    EXPECT_EQ(ks[0].cnh->nroutes_zelvocnh, 1u);
    EXPECT_TRUE(ks[0].cnh->admpaths_zelvocnh.flags_zelvoaggpt & ZELVO_APT_ROUTES);
    // A peer address the port id does not hold; a local one the context
    // does not have.
    zelvoconroute far{inet_addr("10.9.9.9"), 1, {local, 0, 0, 0}};
    ks[1].cext.routes_zelvoextcon = &far;
    ks[1].cext.nroutes_zelvoextcon = 1;
    EXPECT_EQ(ks[1].connect(c.ctx, &id), 2);
    EXPECT_STREQ(ks[1].rqh.err_zelvorqh.loc_zelvooserr, "zelvocon: ro");
    EXPECT_EQ(c.lines("ZELVODOCON: Route info to dest IP 10.9.9.9 provided. But IP not present in "
                      "port ID"),
              1u);
    // The first source is the context's own address and the second is not, so one unknown address
    // is enough to refuse the whole list.
    zelvoconroute stranger{p.ip, 2, {local, inet_addr("10.8.8.8"), 0, 0}};
    ks[2].cext.routes_zelvoextcon = &stranger;
    ks[2].cext.nroutes_zelvoextcon = 1;
    EXPECT_EQ(ks[2].connect(c.ctx, &id), 2);
    EXPECT_EQ(c.lines("Route info has source IP 10.8.8.8 for dest IP: 127.0.0.1 provided. But IP "
                      "not present in ctx"),
              1u);
    EXPECT_EQ(ks[1].status(), ZELVO_FAIL);
    EXPECT_EQ(ks[2].status(), ZELVO_FAIL);
    EXPECT_EQ(p.drain(), 1u);

    // The context chose its QoS (none) with the first connect; a later
    // connect that names a type differs from it.
    ks[3].cext.qostype_zelvoextcon = 2;
    ks[3].cext.qosmsgsz_zelvoextcon = 1;
    EXPECT_EQ(ks[3].connect(c.ctx, &id), 2);
    EXPECT_STREQ(ks[3].rqh.err_zelvorqh.loc_zelvooserr, "zelvocon: qo");
    // The refused connect must leave the context's choice as it was: type 0 and level 255.
    EXPECT_EQ(c.ctx->conn_zelvoctx.adm_qos_type_zelvoctx, 0u);
    EXPECT_EQ(c.ctx->conn_zelvoctx.adm_qos_level_zelvoctx, 255u);
    EXPECT_TRUE(c.ctx->iflags_zelvoctx & 0x80000);
  });
}

// The first connect fixes type and level for its context, so each row needs a context of its own.
TEST(Connect, QosLevelOfTheFirstConnect) {
  struct row {
    uint8_t t, s;
    uint8_t level;
  };
  const row rows[] = {{2, 1, 4}, {1, 0, 3}, {2, 2, 0}};
  ZT_NETNS({}, [&] {
    for (const row &r : rows) {
      Conn a, b;
      Ctx c;
      ASSERT_TRUE(c.made);
      Peer p;
      const zelvoid id = p.portid();
      a.cext.qostype_zelvoextcon = r.t;
      a.cext.qosmsgsz_zelvoextcon = r.s;
      ASSERT_EQ(a.connect(c.ctx, &id), 1);
      EXPECT_EQ(c.ctx->conn_zelvoctx.adm_qos_level_zelvoctx, r.level);
      EXPECT_EQ(c.ctx->conn_zelvoctx.adm_qos_type_zelvoctx, r.t);
      b.cext.qostype_zelvoextcon = r.t;
      // The type matches and only the size differs, which is refused as "zelvocon: ms"; a
      // differing type is refused as "zelvocon: qo" instead.
      b.cext.qosmsgsz_zelvoextcon = static_cast<uint8_t>(r.s + 1);
      EXPECT_EQ(b.connect(c.ctx, &id), 2);
      EXPECT_STREQ(b.rqh.err_zelvorqh.loc_zelvooserr, "zelvocon: ms");
    }
  });
}

}  // namespace
