// Peer purge through the exported call: accept handles made by a scripted
// connector's connects, found by accept number, by hash value in the port's
// hash table or on its no-hash list, by cookie, or across the whole table
// when the port has no hash table; refusals of calls that name nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "ctlkit.h"

using namespace ctlkit;

namespace {

// The accept number travels in a pointer-sized argument of the call.
void *acn(uint32_t aconno) { return reinterpret_cast<void *>(static_cast<uintptr_t>(aconno)); }

// Gives h a hash value and cookie as the connection-hash callback would,
// moving it to its hash bucket when the port has a table.
void set_hash(zelvoach *h, uint32_t hash, const char *cookie) {
  // The hash is written first because the bucket is chosen from the same value further down;
  // fields and list position must agree, or a search by hash would look in a bucket that doesn't
  // hold the handle.
  h->hash_zelvoach = hash;
  h->cookielen_zelvoach = static_cast<uint32_t>(std::strlen(cookie));
  // The terminating zero is not copied, so the stored length is the only bound of the cookie.
  std::memcpy(h->cookie_zelvoach, cookie, h->cookielen_zelvoach);
  zelvot *pt = h->port_zelvoach;
  // A port made without a table has a null pointer here; then only the fields change and the hash
  // links stay as they are.
  if (auto *ht = static_cast<szelvoq *>(pt->hashtbl)) {
    // The same link node serves the no-hash list and the buckets, so it has to leave its present
    // list before it is pushed again; otherwise the old neighbours would still point at it.
    szelvoq_remove(&h->hlinks_zelvoach);
    // Hash value 0 stands for no hash and selects the port's no-hash list; another value, such as
    // 0x55, selects bucket 85 modulo the table size.
    szelvoq *q = hash == 0 ? zelvo_ptq(&pt->nohash_zelvot)
                           : zelvo_ptq(&ht[hash % ZELVO_HASHTBL_BUCKETS]);
    // Pushing at the tail keeps handles of one bucket in the order they were given their hash,
    // which the first-match test relies on.
    szelvoq_push_tail(q, &h->hlinks_zelvoach);
  }
}

// Three accept handles on one user port, made by connects numbered 0x7001 to 0x7003. The context
// is declared before the port because the port's constructor takes its pointer; reordering the
// members would pass an unset one.
struct Three {
  Ctx c;
  UserPort up;
  Peer p;
  zelvoach *h[3] = {};
  uint32_t aconno[3] = {};
  explicit Three(bool hashtbl) : up(c.ctx, 7, hashtbl) {
    for (int i = 0; i < 3; i++) {
      ConFields f;
      f.sconno = 0x7001 + static_cast<uint32_t>(i);
      h[i] = accepted(c, up, p, f);
      // The number is copied out while the handle exists, so a test can still ask for it after the
      // purge has closed the handle. It stays 0 when the connect gave none.
      if (h[i] != nullptr) aconno[i] = h[i]->win_zelvoach.aconno_zelvoswin;
    }
  }
  // Has to be asserted before a test uses the handles, since set_hash dereferences them unchecked.
  bool made() const { return c.made && up.made && h[0] && h[1] && h[2]; }
  // An accept number of 0 means none is given, and a null cookie is passed with length 0, so each
  // test names just the keys it wants searched. The error record is local and dropped; only the
  // return code comes back.
  int purge(uint32_t which, uint32_t hash, const char *cookie, uint32_t flags = 0) {
    zelvooserr err{};
    return zelvo_purge_peer(&err, c.ctx, up.pt, acn(which), hash,
                            cookie != nullptr ? const_cast<char *>(cookie) : nullptr,
                            cookie != nullptr ? static_cast<uint32_t>(std::strlen(cookie)) : 0,
                            nullptr, flags);
  }
  int left() const { return static_cast<int>(up.handles().size()); }
};

TEST(Purge, ByAcceptNumberComparesTheHashValueToo) {
  ZT_NETNS({}, [] {
    for (const bool hashtbl : {false, true}) {
      SCOPED_TRACE(hashtbl ? "port with a hash table" : "port without one");
      Three t(hashtbl);
      ASSERT_TRUE(t.made());
      set_hash(t.h[1], 0x55, "abc");
      t.c.trace(2, 0x2040000);
      // The right number with the wrong hash value closes nothing: the next call still finds the
      // same handle.
      EXPECT_EQ(t.purge(t.aconno[1], 0, nullptr), ZELVO_NOTFOUND) << "its hash value is not 0";
      EXPECT_EQ(t.purge(t.aconno[1], 0x55, nullptr), ZELVO_SUCC);
      EXPECT_FALSE(has_aconno(t.up, t.aconno[1]));
      // This handle was never given a hash value, so 0 is the one that matches.
      EXPECT_EQ(t.purge(t.aconno[0], 0, nullptr), ZELVO_SUCC);
      EXPECT_EQ(t.left(), 1);
      // Two closings for three calls: the one that found nothing writes no closing line.
      EXPECT_EQ(t.c.lines("zelvo_purge_peer: closing ach="), 2u);
      EXPECT_EQ(t.up.pt->nfreeach_zelvot, 2u) << "closed as a peer close: kept for reuse";
    }
  });
}

TEST(Purge, ByHashValueFirstOrEveryMatch) {
  ZT_NETNS({}, [] {
    for (const bool hashtbl : {false, true}) {
      for (const bool all : {false, true}) {
        SCOPED_TRACE(std::string(hashtbl ? "hash table" : "whole table") + (all ? ", all" : ""));
        Three t(hashtbl);
        ASSERT_TRUE(t.made());
        // Handles 0 and 1 share a hash value but not a cookie, while 0 and 2 share a cookie but
        // not a hash value. With no cookie in the call, only the hash value may decide.
        set_hash(t.h[0], 0x44, "x");
        set_hash(t.h[1], 0x44, "y");
        set_hash(t.h[2], 0x45, "x");
        // Flag 0x2 asks for every match: without it only handle 0 goes, with it 0 and 1 go, and
        // handle 2 stays in both cases.
        EXPECT_EQ(t.purge(0, 0x44, nullptr, all ? 0x2 : 0), ZELVO_SUCC);
        EXPECT_FALSE(has_aconno(t.up, t.aconno[0])) << "the first in list order";
        EXPECT_EQ(has_aconno(t.up, t.aconno[1]), !all);
        EXPECT_TRUE(has_aconno(t.up, t.aconno[2]));
      }
    }
  });
}

TEST(Purge, ByCookie) {
  ZT_NETNS({}, [] {
    for (const bool hashtbl : {false, true}) {
      SCOPED_TRACE(hashtbl ? "no-hash list" : "whole table");
      Three t(hashtbl);
      ASSERT_TRUE(t.made());
      set_hash(t.h[0], 0, "peer-a");
      set_hash(t.h[1], 0, "peer-b");
      // The searched cookie is a prefix of this one, 6 bytes against 7, so a comparison that
      // ignored the length would take the wrong handle.
      set_hash(t.h[2], 0, "peer-bb");
      t.c.trace(3, 0x40000);
      EXPECT_EQ(t.purge(0, 0, "peer-b"), ZELVO_SUCC);
      EXPECT_EQ(t.c.lines("[0x706565722d62:peer.b(6)]"), 2u) << "call and close lines";
      EXPECT_FALSE(has_aconno(t.up, t.aconno[1]));
      EXPECT_TRUE(has_aconno(t.up, t.aconno[2])) << "another length";
      EXPECT_EQ(t.purge(0, 0, "peer-c"), ZELVO_NOTFOUND);
      EXPECT_EQ(t.left(), 2);
    }
  });
}

TEST(Purge, RefusalsAndAContextWithoutHandles) {
  ZT_NETNS({}, [] {
    {
      Ctx c;
      ASSERT_TRUE(c.made);
      zelvooserr err{};
      // An accept number alone is enough to search by, even with a null port, so the call gets
      // past the argument checks and reports not found instead of failure.
      EXPECT_EQ(zelvo_purge_peer(&err, c.ctx, nullptr, acn(5), 0, nullptr, 0, nullptr, 0),
                ZELVO_NOTFOUND) << "no port was ever made";
    }
    Three t(true);
    ASSERT_TRUE(t.made());
    struct row {
      const char *what;
      bool port;
      uint32_t aconno, hash, cookielen;
      const char *oi;
    };
    // Each row lacks one thing: every key, the port that a hash search needs, or the bytes behind
    // a cookie length of 8.
    const row rows[] = {
        {"nothing to search by", true, 0, 0, 0, "No handle, hash, or cookie given to zelvo_purge_peer"},
        {"a hash value without a port", false, 0, 0x44, 0, "No port given to zelvo_purge_peer"},
        {"a cookie length without a cookie", true, 0, 0, 8, "No cookie given to zelvo_purge_peer"},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      zelvooserr err{};
      EXPECT_EQ(zelvo_purge_peer(&err, t.c.ctx, r.port ? t.up.pt : nullptr, acn(r.aconno), r.hash,
                                 nullptr, r.cookielen, nullptr, 0),
                ZELVO_FAIL);
      EXPECT_STREQ(err.loc_zelvooserr, "zelvodelpeer");
      EXPECT_STREQ(err.oi_zelvooserr, r.oi);
    }
    // None of the refused calls closed a handle.
    EXPECT_EQ(t.left(), 3);
  });
}

}  // namespace
