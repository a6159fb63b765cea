// Ports: creation and deletion behind zelvopini and zelvopdel, the check of
// a peer's port id, and small routines over protocols and OS port ids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

struct zelvoctx;
struct zelvot;
struct zelvoaggpt;
struct szelvoptid;

int zelvoipini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *a4,
               zelvoextpini *ext, uint32_t flags);
int zelvoipdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *a3, uint32_t word);
// 1 when the peer's port id can be used with this context, else 2 with the
// record filled.
int zelvoi_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid);
// The format mark of a port id (16 bits at offset 6, in this machine's
// order): true when this system wrote the id, else false with the
// refusal's sentence in text (at most room bytes).
bool zelvo_pid_format_ok(const zelvoid *pid, char *text, size_t room);
// "UDP" for 2, "RDS" for 3, "UNKNOWN" otherwise.
const char *zelvo_proto_str(uint32_t proto);
// 1 when the OS port id names one of the aggregated port's sockets, else 0.
int zelvo_idptcmp(zelvoctx *ctx, const szelvoptid *id, const zelvoaggpt *apt);
// 1 when the OS port id is one of the addresses of an aggregated port id and,
// with port set, also carries the port the id gives for that address; else
// 0 (also for a null id). Only the first ZELVO_MAXPT entries are looked at.
int zelvo_aggpid_has(const szelvoptid *id, const zelvoaggpid *apid, bool port);

// Port-creation extension fields (a zelvoextpini of version 1).
inline void *zelvo_pini_stats(const zelvoextpini *e) { return e->ptr_zelvoextpini[0]; }
inline void *zelvo_pini_swapbuf(const zelvoextpini *e) { return e->ptr_zelvoextpini[1]; }
inline void *zelvo_pini_hashhdl(const zelvoextpini *e) { return e->ptr_zelvoextpini[2]; }
