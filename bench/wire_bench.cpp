// Byte-order conversion of what the receive path converts for every
// datagram from a peer of the other order: the message and fragment
// headers, and a connect message with its extension header, there and back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "core/ctx.h"
#include "core/wire_conv.h"
#include "core/transform.h"

namespace {

struct datagram {
  zelvomhdr mhdr;
  zelvofhdr fhdr;
  zelvomadm adm;
  zelvomconextv1 ext;
};

datagram make_connect() {
  datagram d{};
  d.mhdr.estr_zelvomhdr = ZELVO_ESTR;
  d.mhdr.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  d.mhdr.btime_zelvomhdr[0] = d.mhdr.etime_zelvomhdr[0] = 0x12345678;
  d.fhdr.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  d.fhdr.flen_zelvofhdr = sizeof(zelvomadm) + sizeof(zelvomconextv1);
  d.adm.hdr_zelvomadm.estr_zelvomadm = ZELVO_ESTR;
  d.adm.hdr_zelvomadm.kind_zelvomadm = ZELVOMADM_CONU;
  d.adm.body_zelvomadm.conu_zelvomadm.extvers_zelvomconu = 1;
  d.ext.hdrlen_zelvomconextv1 = 16;
  return d;
}

void BM_Headers(benchmark::State &state) {
  datagram d = make_connect();
  for (auto _ : state) {
    meblordan_convert_zelvomhdr(&d.mhdr, 1);
    meblordan_convert_zelvofhdr(&d.fhdr, 1);
    meblordan_convert_zelvomhdr(&d.mhdr, 0);
    meblordan_convert_zelvofhdr(&d.fhdr, 0);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Headers);

void BM_ConnectMessage(benchmark::State &state) {
  datagram d = make_connect();
  for (auto _ : state) {
    meblordan_convert_zelvomadm(&d.adm, 1);
    meblordan_convert_zelvomconextv1(&d.ext, 1);
    meblordan_convert_zelvomadm(&d.adm, 0);
    meblordan_convert_zelvomconextv1(&d.ext, 0);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ConnectMessage);

// The same through the driver as the send and receive paths call it: the
// sender unchecked, the receiver checking the message header's marker.
void BM_DriverDatagram(benchmark::State &state) {
  auto ctx = std::make_unique<zelvoctx>();
  ctx->cvtaggpid_zelvoctx = 1;
  datagram d = make_connect();
  for (auto _ : state) {
    zelvotransform_int(ctx.get(), &d.mhdr, nullptr, sizeof d.mhdr, meblordan_convert_zelvomhdr,
                       nullptr, 0, 0, 1, __LINE__);
    zelvotransform_int(ctx.get(), &d.fhdr, nullptr, sizeof d.fhdr, meblordan_convert_zelvofhdr,
                       nullptr, 0, 0, 1, __LINE__);
    zelvotransform_int(ctx.get(), &d.adm, nullptr, sizeof d.adm, meblordan_convert_zelvomadm,
                       nullptr, 0, 0, 1, __LINE__);
    uint32_t swapped = 0;
    zelvotransform_int(ctx.get(), &d.mhdr, nullptr, sizeof d.mhdr, meblordan_convert_zelvomhdr,
                       &swapped, 0, 1, 0, __LINE__);
    zelvotransform_int(ctx.get(), &d.fhdr, nullptr, sizeof d.fhdr, meblordan_convert_zelvofhdr,
                       nullptr, 0, 0, 0, __LINE__);
    zelvotransform_int(ctx.get(), &d.adm, nullptr, sizeof d.adm, meblordan_convert_zelvomadm,
                       nullptr, 0, 0, 0, __LINE__);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(swapped);
  }
}
BENCHMARK(BM_DriverDatagram);

}  // namespace
