// Runs the live receive-path fuzz target as an ordinary test program: first
// every input file named (or found in a named directory, the seed corpus),
// then every template to its own and to every other socket, then seeded
// random inputs: a few patches in the headers and the admin body, a length
// change now and then. It fails when no pair could be made.
// Usage: recv_fuzz_replay [-n random inputs] [-f] [file or directory ...]
// -f runs the named inputs only.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recv_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n);

namespace {

uint64_t g_state = 0x7ec7;
uint64_t next() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20))
    out.insert(out.end(), buf, buf + got);
  std::fclose(f);
  return true;
}

// The files of a path: itself, or a directory's regular files in name order.
std::vector<std::string> files_of(const std::string &path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return {path};
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string full = path + "/" + e->d_name;
      if (e->d_name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.push_back(full);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void run(const std::vector<uint8_t> &in) { LLVMFuzzerTestOneInput(in.data(), in.size()); }

}  // namespace

int main(int argc, char **argv) {
  long randoms = 3000;
  bool files_only = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
      randoms = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "-f") == 0)
      files_only = true;
    else
      paths.emplace_back(argv[i]);
  }
  const int rc = fuzz_recv_setup();
  if (rc == FUZZ_RECV_NOPERM) {
    std::printf("a private network namespace is not permitted; run as root\n");
    return FUZZ_RECV_NOPERM;
  }
  if (rc != 0) {
    std::printf("the namespace could not be set up\n");
    return 1;
  }

  long files = 0;
  std::vector<uint8_t> in;
  for (const std::string &p : paths) {
    for (const std::string &f : files_of(p)) {
      if (!read_file(f, in)) {
        std::printf("cannot read %s\n", f.c_str());
        return 1;
      }
      run(in);
      files++;
    }
  }

  // Every template as captured, to its own socket and to each other one.
  if (files_only) randoms = 0;
  if (!files_only) run({});
  const size_t ntmpl = files_only ? 0 : fuzz_recv_statistics().templates;
  // The destinations: the template's own, every socket by role, every
  // region socket.
  const uint8_t sels[] = {0, 1, 2, 3, 4, 5, 6, 7, 0x11, 0x12, 0x13};
  for (size_t t = 0; t < ntmpl && t < 256; t++)
    for (uint8_t sel : sels) run({static_cast<uint8_t>(t), sel, static_cast<uint8_t>(next() & 0x3f)});

  for (long i = 0; i < randoms; i++) {
    in.assign(5, 0);
    in[0] = static_cast<uint8_t>(next());
    in[1] = static_cast<uint8_t>(next() % 4 == 0 ? next() : 0);
    in[2] = static_cast<uint8_t>(next());
    if (next() % 4 == 0) {
      const uint16_t len = static_cast<uint16_t>(next() % 2 ? 0x8000 | (16384 + next() % 512 - 256)
                                                            : next() % 1200);
      in[3] = static_cast<uint8_t>(len);
      in[4] = static_cast<uint8_t>(len >> 8);
    }
    const unsigned patches = 1 + next() % 4;
    for (unsigned k = 0; k < patches; k++) {
      const uint16_t off = static_cast<uint16_t>(next() % 400);
      const uint8_t cnt = static_cast<uint8_t>(1 + next() % 8);
      in.push_back(static_cast<uint8_t>(off));
      in.push_back(static_cast<uint8_t>(off >> 8));
      in.push_back(cnt);
      for (uint8_t j = 0; j < cnt; j++) {
        // Small values, all-ones and random bytes: counts and sequence
        // numbers near their edges.
        const uint64_t r = next();
        in.push_back(static_cast<uint8_t>(r % 3 == 0 ? (r >> 8) % 4 : r % 3 == 1 ? 0xff : r >> 16));
      }
    }
    run(in);
  }

  const fuzz_recv_stats &s = fuzz_recv_statistics();
  std::printf("%ld files, %llu inputs, %llu pairs, %zu templates, %llu unusable, %llu delivered\n",
              files, static_cast<unsigned long long>(s.inputs),
              static_cast<unsigned long long>(s.pairs), s.templates,
              static_cast<unsigned long long>(s.unusable),
              static_cast<unsigned long long>(s.delivered));
  return s.pairs != 0 && s.inputs != 0 ? 0 : 1;
}
