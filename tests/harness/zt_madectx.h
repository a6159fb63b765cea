// A context made through the exported creation call by a test client: init
// arguments (record version 1, revision 7) with a services block (version 8)
// that routes the library's allocations through the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ctx.h"
#include "zelvo.h"
#include "zelvo_test.h"

struct zt_madectx {
  zt_client client;
  zelvociniargs args{};
  zelvoclientsvc svc{};
  zelvoextcini ext{};
  std::unique_ptr<zelvoctx> holder{new zelvoctx{}};
  zelvoctx *ctx = holder.get();
  zelvooserr err{};
  zelvocid cid{};
  bool made = false;  // the last creation succeeded

  // name: the client's name in the init arguments. Nothing is made yet, and
  // nothing is deleted with the kit: create and destroy do that.
  explicit zt_madectx(const char *name);
  zt_madectx(const zt_madectx &) = delete;
  zt_madectx &operator=(const zt_madectx &) = delete;

  // The library takes its time from the client's time callback, now.
  void clock(uint64_t (*now)());
  // zelvocini with the creation flags; its result. want_cid: the client id
  // is asked for (into cid).
  int create(uint32_t flags = 0, bool want_cid = true);
  // zelvocdel; its result.
  int destroy();

  // Trace level and categories, as the effective mask.
  void trace(uint32_t level, uint32_t flags);
  // Lines captured so far that contain needle.
  size_t lines(const char *needle) const { return client.count(needle); }
};
