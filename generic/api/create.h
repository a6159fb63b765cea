// Context creation and deletion, and the init-argument record they read.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// The init-argument record that the exported creation calls build on their
// stack: the client-visible layout followed by its inline areas.
struct zelvociniblt {
  zelvociniargs args_zelvociniblt;
  zelvoipspec ip_zelvociniblt;              // inline IP specification
  uint32_t ipzero_zelvociniblt;
  union {                                   // inline list: addresses or device records
    uint64_t iplist_zelvociniblt[ZELVO_MAX_IPS];
    uint32_t ipv4_zelvociniblt[ZELVO_MAX_IPS];
    const void *ipdev_zelvociniblt[ZELVO_MAX_IPS];
  };
  zelvoclientsvc svc_zelvociniblt;          // inline services block
  uint8_t scratch_zelvociniblt[64];
};

// Decodes a zelvocini extension and flags word into the record.
int zelvocini_getext(zelvooserr *err, const void *ext, zelvociniblt *rec, uint32_t flags);
int zelvocini_copyextciniv1(zelvooserr *err, zelvociniblt *rec, const zelvociniargs *client);
int zelvo_check_rqtag_fmt(const char *fmt, const char **out);

// Body of context creation.
int zelvoicini(zelvooserr *err, zelvoctx *ctx, zelvocid *cid, zelvoclientcb *cb, void *hdl,
               zelvociniblt *rec);
// Body of context deletion.
int zelvoicdel(zelvooserr *err, zelvoctx *ctx);

