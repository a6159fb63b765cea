// Protocol slots, the socket-function table and its loaders.
#include "osd/proto.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osd/oserr.h"
#include "osd/readfile.h"
#include "zelvo_pal.h"

// Prepares a protocol for use: it describes its socket type and family, then fills a table of
// socket functions from the system calls or from a library named in the environment.
// sszelvo_load_proto drives this: it builds a request, lets the socket-library settings amend it
// on the first load, and has sszelvo_load_spec resolve the symbols. The slot SZELVO_PROTO_NONE
// records the first load, and the context holds a copy of its table as the current one. Unloading
// closes the libraries and puts the default table back wherever the current one pointed into them.
sszelvo_rdsfiles sszelvo_rds_paths = {SSZELVO_PF_RDS_FILE, SSZELVO_SOL_RDS_FILE};

namespace {

// Values are matched to the fields by position, so their order must follow the struct. Loaders
// address the same entries by index, and a swapped pair would go unnoticed there.
constexpr sszelvosockfuncs kDefaultSockf = {
    palOswSocket, palOswClose,  ::fcntl, ::poll,    ::ioctl,   ::getsockname,
    ::getsockopt, ::setsockopt, ::bind,  ::sendmsg, ::recvmsg, ::sendmmsg, ::recvmmsg,
};

// The single call a batched entry stands for, or SSZELVO_NSOCKF for the
// others.
unsigned single_of(unsigned i) {
  if (i == SSZELVO_SOCKF_SENDMMSG) return SSZELVO_SOCKF_SENDMSG;
  if (i == SSZELVO_SOCKF_RECVMMSG) return SSZELVO_SOCKF_RECVMSG;
  return SSZELVO_NSOCKF;
}

// The table as eleven untyped entries, for the loaders that fill it by
// position. memcpy keeps the function pointers' bytes intact.
void *entry_get(const sszelvosockfuncs &t, unsigned i) {
  void *p;
  std::memcpy(&p, reinterpret_cast<const char *>(&t) + i * sizeof(void *), sizeof(p));
  return p;
}
// Works only while the struct consists of nothing but function pointers, each the size of a void
// pointer. The caller keeps i below SSZELVO_NSOCKF.
void entry_set(sszelvosockfuncs &t, unsigned i, void *p) {
  std::memcpy(reinterpret_cast<char *>(&t) + i * sizeof(void *), &p, sizeof(p));
}

bool has_inet(const szelvoctx *o) {
  return o->inet_szelvoctx[0] != nullptr && o->inet_szelvoctx[1] != nullptr;
}

void clear_err(zelvooserr *err) {
  if (err != nullptr) {
    err->code_zelvooserr = 0;
    err->oi_zelvooserr[0] = '\0';
  }
}

// Returns SFAIL so that callers can report and leave in one statement. At most 64 characters of
// the value are quoted.
int bad_setting(zelvooserr *err, const char *name, const char *value) {
  szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "socklib", "szelvosockl", "Bad setting %s: '%.64s'",
                name, value);
  return SFAIL;
}

// Spelled out as ranges to stay independent of the locale, unlike isalnum.
bool sym_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Position of a call name of length len, or -1.
int call_index(const char *name, size_t len) {
  for (unsigned i = 0; i < SSZELVO_NSOCKF; i++) {
    const char *n = SSZELVO_SOCKF_NAMES[i];
    // The name is a slice of a longer list without its own terminator, so length and bytes are
    // compared, not strings.
    if (std::strlen(n) == len && std::memcmp(n, name, len) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Writes prefix + call (or the given symbol) as the symbol of entry i.
bool put_symbol(sszelvosymbuf *names, unsigned i, const char *a, size_t alen, const char *b,
                size_t blen) {
  // The terminator needs a place too, so the longest symbol has SSZELVO_SYMNAME_MAX - 1
  // characters. An empty one is refused, which rejects an entry such as "poll=".
  if (alen + blen == 0 || alen + blen >= SSZELVO_SYMNAME_MAX) return false;
  char *dst = names->name_sszelvosymbuf[i];
  std::memcpy(dst, a, alen);
  std::memcpy(dst + alen, b, blen);
  dst[alen + blen] = '\0';
  // Checked after copying, so a refused symbol stays in names; both callers then give up the whole
  // request.
  for (size_t k = 0; k < alen + blen; k++)
    if (!sym_char_ok(dst[k])) return false;
  return true;
}

}  // namespace

const sszelvosockfuncs &sszelvo_default_sockf() { return kDefaultSockf; }

// Offers the system calls as the fallback for entries no library supplies. It cannot fail.
int sszelvo_get_default_spec(zelvooserr *, szelvoctx *, sszelvospec *req) {
  req->dflt_sszelvospec = kDefaultSockf;
  return SZELVO_SUCC;
}

int sszelvo_get_rds_spec(zelvooserr *, szelvoctx *, sszelvospec *req) {
  req->dflt_sszelvospec = kDefaultSockf;
  return SZELVO_SUCC;
}

// Success with req unchanged means that no library is configured. Otherwise req keeps pointers
// into names and to the environment's text, so both must stay valid until sszelvo_load_spec has
// run.
int sszelvo_get_socklib_spec(zelvooserr *err, sszelvospec *req, sszelvosymbuf *names) {
  const char *lib = pltgetevar(SSZELVO_ENV_SOCKLIB);
  if (lib == nullptr || lib[0] == '\0') return SZELVO_SUCC;
  if (strnlen(lib, PATH_MAX) >= PATH_MAX) return bad_setting(err, SSZELVO_ENV_SOCKLIB, lib);

  const char *prefix = pltgetevar(SSZELVO_ENV_SOCKLIB_PREFIX);
  // Only an unset prefix takes the default; one set to the empty string makes the symbols equal
  // the plain call names.
  if (prefix == nullptr) prefix = SSZELVO_SOCKLIB_PREFIX_DEFAULT;
  const size_t plen = strnlen(prefix, SSZELVO_SYMNAME_MAX);
  if (plen >= SSZELVO_SYMNAME_MAX) return bad_setting(err, SSZELVO_ENV_SOCKLIB_PREFIX, prefix);

  // An empty name marks a call not yet mentioned; the duplicate check and the final loop both rely
  // on it.
  std::memset(names, 0, sizeof(*names));
  const char *calls = pltgetevar(SSZELVO_ENV_SOCKLIB_CALLS);
  if (calls == nullptr || calls[0] == '\0') {
    // Lets the loader accept a library without the batched calls, which nobody asked for by name.
    req->all_sszelvospec = 1;
    for (unsigned i = 0; i < SSZELVO_NSOCKF; i++) {
      const char *n = SSZELVO_SOCKF_NAMES[i];
      if (!put_symbol(names, i, prefix, plen, n, std::strlen(n)))
        return bad_setting(err, SSZELVO_ENV_SOCKLIB_PREFIX, prefix);
    }
  } else {
    // "call[=symbol]" entries separated by commas.
    const char *p = calls;
    // With prefix "x_", the list "sendmsg=my_send,poll" gives the symbols "my_send" and "x_poll".
    // In the first entry len is 15 and nlen 7, leaving 15 - 7 - 1 = 7 characters for the symbol. A
    // comma at the very end is accepted, since the rest is then empty.
    while (*p != '\0') {
      const char *end = std::strchr(p, ',');
      const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
      const char *eq = static_cast<const char *>(std::memchr(p, '=', len));
      const size_t nlen = eq != nullptr ? static_cast<size_t>(eq - p) : len;
      const int i = call_index(p, nlen);
      // Unknown calls are refused, and so is a call listed twice, rather than letting the later
      // entry win.
      if (i < 0 || names->name_sszelvosymbuf[i][0] != '\0')
        return bad_setting(err, SSZELVO_ENV_SOCKLIB_CALLS, p);
      const bool ok =
          eq != nullptr ? put_symbol(names, static_cast<unsigned>(i), "", 0, eq + 1, len - nlen - 1)
                        : put_symbol(names, static_cast<unsigned>(i), prefix, plen, p, nlen);
      if (!ok) return bad_setting(err, SSZELVO_ENV_SOCKLIB_CALLS, p);
      if (end == nullptr) break;
      p = end + 1;
    }
  }
  // Set only once every setting has been accepted, so a bad one leaves no library in the request.
  req->lib_sszelvospec = lib;
  for (unsigned i = 0; i < SSZELVO_NSOCKF; i++)
    req->sym_sszelvospec[i] =
        names->name_sszelvosymbuf[i][0] != '\0' ? names->name_sszelvosymbuf[i] : nullptr;
  req->override_sszelvospec = 1;
  return SZELVO_SUCC;
}

// Fills the table in two passes: first the symbols wanted from the library, then the defaults for
// what is still empty. On failure the slot is not marked as loaded, and the next attempt starts by
// clearing the table.
int sszelvo_load_spec(zelvooserr *err, szelvoctx *, sszelvosockproto *slot, sszelvospec *req) {
  sszelvosockfuncs &t = slot->funcs_sszelvosockproto;
  std::memset(&t, 0, sizeof(t));
  void *lib = nullptr;
  if (req->lib_sszelvospec != nullptr) {
    lib = palOswDlopen(req->lib_sszelvospec, RTLD_NOW);
    if (lib == nullptr) {
      const int e = errno;
      szelvoFillErr(err, 1, static_cast<uint32_t>(e), "dlopen", "sszelvoldi",
                    "Could not open library: %s", req->lib_sszelvospec);
      return SFAIL;
    }
    for (unsigned i = 0; i < SSZELVO_NSOCKF; i++) {
      const char *sym = req->sym_sszelvospec[i];
      // A call left out of the settings is not looked up; the second pass gives it its default.
      if (sym == nullptr) continue;
      void *fn = dlsym(lib, sym);
      // All calls asked for by default: a library may lack the batched ones.
      if (fn == nullptr && single_of(i) != SSZELVO_NSOCKF && req->all_sszelvospec != 0) continue;
      if (fn == nullptr) {
        const int e = errno;
        szelvoFillErr(err, 1, static_cast<uint32_t>(e), "dlsym", "szelvolds",
                      "Failed to load symbol '%s' from library '%s'", sym, req->lib_sszelvospec);
        // Entries already set point into this library, but without the loaded flag
        // sszelvo_load_proto does not use the slot as it stands.
        palOswDlclose(lib);
        return SFAIL;
      }
      entry_set(t, i, fn);
    }
  }
  for (unsigned i = 0; i < SSZELVO_NSOCKF; i++) {
    if (entry_get(t, i) != nullptr) continue;
    const unsigned single = single_of(i);
    // If the library supplies sendmsg but not sendmmsg, the batched entry stays null, so its
    // traffic cannot bypass the library. If it supplies neither, both come from the defaults.
    if (single != SSZELVO_NSOCKF) {
      // A batched call comes from where its single call comes from; without
      // it the OS layer makes one single call per datagram.
      if (entry_get(t, single) == entry_get(req->dflt_sszelvospec, single) ||
          entry_get(t, single) == nullptr)
        entry_set(t, i, entry_get(req->dflt_sszelvospec, i));
      continue;
    }
    // Unlike the batched calls, these have no substitute, so an entry without a default fails the
    // load.
    entry_set(t, i, entry_get(req->dflt_sszelvospec, i));
    if (entry_get(t, i) == nullptr) {
      szelvoFillErr(err, 1, 0, "no sym", "szelvolds", "Failed to find symbol '%s'.",
                    SSZELVO_SOCKF_NAMES[i]);
      if (lib != nullptr) palOswDlclose(lib);
      return SFAIL;
    }
  }
  slot->lib_sszelvosockproto = lib;
  slot->flags_sszelvosockproto |= SSZELVOSOCKPROTO_LOADED;
  return SZELVO_SUCC;
}

// Finds the protocol family and option level for RDS, which are read from files where these exist.
// A missing family is fatal unless the kernel accepts the usual one; a missing option level just
// takes its default.
int sszelvo_setup_rds(zelvooserr *err, szelvoctx *osctx, sszelvosockproto *slot, sszelvospec *req) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  slot->proto_sszelvosockproto = SZELVO_PROTO_RDS;
  slot->type_sszelvosockproto = SOCK_SEQPACKET;
  slot->family_sszelvosockproto = AF_INET;
  if (has_inet(osctx)) slot->flags_sszelvosockproto |= SSZELVOSOCKPROTO_INETLKUP;

  clear_err(err);
  int32_t pf = sszelvo_readfile(err, sszelvo_rds_paths.pfrds);
  if (pf < 0) {
    // No file: ask the kernel whether it knows the usual family.
    const sszelvosockfuncs &cur = lx->cursf_sszelvoctx;
    // Before the first load the current table may be empty, so the platform's own call stands in.
    int (*sock)(int, int, int) = cur.socket_f != nullptr ? cur.socket_f : palOswSocket;
    const int fd = sock(SSZELVO_PF_RDS_DEFAULT, SOCK_SEQPACKET, 0);
    if (fd < 0) {
      const int e = errno;
      char text[160];
      std::snprintf(text, sizeof(text),
                    "File: '%s': Failed to read RDS protocol family.  RDS module may not be "
                    "laoded.",
                    sszelvo_rds_paths.pfrds);
      // The kernel's refusal is the failure to report; the loader keeps it.
      oserrFillErr(err, 1, static_cast<uint32_t>(e), "get protocol", "szelvolp");
      oserrOtherInfo(err, text);
      return SFAIL;
    }
    int (*cls)(int) = cur.close_f != nullptr ? cur.close_f : palOswClose;
    // The socket served only as a test of the family; it is closed at once.
    cls(fd);
    pf = SSZELVO_PF_RDS_DEFAULT;
  }
  slot->domain_sszelvosockproto = pf;

  clear_err(err);
  const int32_t sol = sszelvo_readfile(err, sszelvo_rds_paths.solrds);
  lx->solrds_sszelvoctx = sol < 0 ? SSZELVO_SOL_RDS_DEFAULT : sol;
  // The fallback is a success; leave no failure behind in the record.
  clear_err(err);
  return sszelvo_get_rds_spec(err, osctx, req);
}

// Loading a protocol twice is harmless: the second call finds the flag and returns before touching
// anything. err may be null.
int sszelvo_load_proto(zelvooserr *err, szelvoctx *osctx, uint8_t proto) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  if (proto != SZELVO_PROTO_UDP && proto != SZELVO_PROTO_RDS) {
    szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "get protocol", "szelvolp",
                  "Invalid protocol requested (%d) or protocol not loaded.", proto);
    return SFAIL;
  }
  sszelvosockproto *slot = &lx->proto_sszelvoctx[proto];
  if ((slot->flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED) != 0) return SZELVO_SUCC;

  sszelvospec req;
  std::memset(&req, 0, sizeof(req));
  if (proto == SZELVO_PROTO_UDP) {
    slot->proto_sszelvosockproto = SZELVO_PROTO_UDP;
    slot->domain_sszelvosockproto = AF_INET;
    slot->type_sszelvosockproto = SOCK_DGRAM;
    slot->family_sszelvosockproto = AF_INET;
    if (has_inet(osctx)) slot->flags_sszelvosockproto |= SSZELVOSOCKPROTO_INETLKUP;
    sszelvo_get_default_spec(err, osctx, &req);
  } else if (sszelvo_setup_rds(err, osctx, slot, &req) != SZELVO_SUCC) {
    // The set-up's own report (the missing-module sentence and the errno of
    // the failing call) is more precise than the generic one; keep it.
    if (err != nullptr && err->code_zelvooserr == 0)
      szelvoFillErr(err, SZELVO_ERR_INTERNAL, 0, "get protocol", "szelvolp",
                    "Invalid protocol requested (%d) or protocol not loaded.", proto);
    return SFAIL;
  }

  sszelvosockproto *first = &lx->proto_sszelvoctx[SZELVO_PROTO_NONE];
  // Tells whether any protocol has been loaded yet; it is read before sszelvo_load_spec and used
  // again after it.
  const bool first_load = (first->flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED) == 0;
  // Declared outside the block below because req keeps pointers into it until sszelvo_load_spec
  // returns.
  sszelvosymbuf names;
  if (first_load) {
    const int rc = sszelvo_get_socklib_spec(err, &req, &names);
    if (rc != SZELVO_SUCC) return rc;
  }
  const int rc = sszelvo_load_spec(err, osctx, slot, &req);
  if (rc != SZELVO_SUCC) return rc;
  // The socket-library settings are read on the first load only. If UDP loads first and RDS later,
  // RDS is filled from the defaults, override is 0, and the current table remains the one UDP
  // brought.
  if (first_load || req.override_sszelvospec != 0) {
    first->funcs_sszelvosockproto = slot->funcs_sszelvosockproto;
    first->lib_sszelvosockproto = slot->lib_sszelvosockproto;
    first->flags_sszelvosockproto |= SSZELVOSOCKPROTO_LOADED;
    lx->cursf_sszelvoctx = slot->funcs_sszelvosockproto;
  }
  return SZELVO_SUCC;
}

int szelvo_load_rds_interface(zelvooserr *err, szelvoctx *osctx) {
  return sszelvo_load_proto(err, osctx, SZELVO_PROTO_RDS);
}

// Closes each library once, through the slot that opened it; the slot SZELVO_PROTO_NONE shares
// that handle and must not close it again.
void sszelvo_unload_libs(szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  sszelvosockproto &first = lx->proto_sszelvoctx[SZELVO_PROTO_NONE];
  bool table_gone = false;
  for (uint8_t p : {SZELVO_PROTO_UDP, SZELVO_PROTO_RDS}) {
    sszelvosockproto &slot = lx->proto_sszelvoctx[p];
    void *lib = slot.lib_sszelvosockproto;
    // A slot without a library stays loaded, since its table holds only default functions, which
    // remain valid.
    if ((slot.flags_sszelvosockproto & SSZELVOSOCKPROTO_LOADED) == 0 || lib == nullptr) continue;
    slot.flags_sszelvosockproto &= ~SSZELVOSOCKPROTO_LOADED;
    slot.lib_sszelvosockproto = nullptr;
    if (first.lib_sszelvosockproto == lib) table_gone = true;
    palOswDlclose(lib);
  }
  // The current table must not point into a closed library.
  if (table_gone) {
    // With this flag gone, the next sszelvo_load_proto of an unloaded protocol counts as a first
    // load and reads the settings again.
    first.flags_sszelvosockproto &= ~SSZELVOSOCKPROTO_LOADED;
    first.lib_sszelvosockproto = nullptr;
    first.funcs_sszelvosockproto = kDefaultSockf;
    lx->cursf_sszelvoctx = kDefaultSockf;
  }
}

// Returns constant text that the caller must not free; an unknown value gets a fixed wording
// without its number.
const char *sszelvo_rdstrans_to_string(uint32_t trans) {
  switch (trans) {
    case SSZELVO_RDS_TRANS_IB:
      return "RDS_TRANS_IB";
    case SSZELVO_RDS_TRANS_TCP:
      return "RDS_TRANS_TCP";
    case SSZELVO_RDS_TRANS_NONE:
      return "RDS_TRANS_NONE";
    default:
      return "Unknown(RDS_TRANS)";
  }
}

// Maps the client's numbering to the kernel's: 1 is InfiniBand, 2 is TCP. Anything else becomes
// -1, which sszelvo_socketex passes on to setsockopt, leaving the kernel to judge it.
int32_t sszelvo_szelvo_rds_trans_to_rds_trans(uint16_t req) {
  switch (req) {
    case 1:
      return static_cast<int32_t>(SSZELVO_RDS_TRANS_IB);
    case 2:
      return static_cast<int32_t>(SSZELVO_RDS_TRANS_TCP);
    default:
      return -1;
  }
}
