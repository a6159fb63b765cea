#!/usr/bin/env python3
"""Command lines of the programs a user starts by hand.

cli_check.py usage KIND PROGRAM [BUILD-DIR]
    KIND is ci_run, demo_sh, region_demo_sh, test_sh, zelvo_perf, zelvo_demo
    or zelvo_region_demo. -h answers with the
    usage on standard output and exit 0; every wrong command line of KIND's
    table is refused with exit 2 and a message on standard error that names
    what is wrong, before anything is built or run.
cli_check.py connect_bound ZELVO_PERF
    The client role gives up on a control port that refuses and on one that
    never answers, after its --connect-timeout, saying what failed. Run in a
    private network namespace with lo up.
cli_check.py rows ZELVO_PERF
    Each case's row goes to standard error, the same row as in the table on
    standard output; with --json standard output is JSON alone; every value
    of the ratio table stands in its column.
cli_check.py deps README DEPS_SH
    The README's list of the build tools the scripts install names exactly
    the ones scripts/deps.sh checks.
cli_check.py server_reason ZELVO_PERF
    A server (-s) whose library run fails sends its reason over the control
    connection and the client (-c) prints it. Run in a private network
    namespace whose lo keeps the stock MTU 65536, which context creation
    refuses.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

RUN_BOUND_S = 60  # one command line; a refusal takes milliseconds


def run(argv, timeout=RUN_BOUND_S):
    """Runs argv in a process group of its own; ends the group on time-out."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True, text=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return None, out, err
    return p.returncode, out, err


failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


# (arguments, exit status, stream, text the stream must contain)
def table(kind, build):
    if kind == "demo_sh":
        return [
            (["-h"], 0, "out", "usage: scripts/demo.sh"),
            (["--help"], 0, "out", "-- "),
            (["--bogus"], 2, "err", "demo.sh: unknown option '--bogus'"),
            (["-v"], 2, "err", "demo.sh: unknown option '-v'"),
            (["dir-a", "dir-b"], 2, "err", "one build directory only"),
            (["--no-build", "/nonexistent-build"], 1, "err", "no demo at /nonexistent-build"),
            # Options after -- reach the demo itself.
            (["--no-build", build, "--", "--bogus"], 2, "err", "zelvo_demo: unknown option --bogus"),
            (["--no-build", build, "--", "-h"], 0, "out", "usage: zelvo_demo"),
        ]
    if kind == "region_demo_sh":
        return [
            (["-h"], 0, "out", "usage: scripts/region_demo.sh"),
            (["--help"], 0, "out", "ZELVO_SOCKLIB"),
            (["--bogus"], 2, "err", "region_demo.sh: unknown option '--bogus'"),
            (["dir-a", "dir-b"], 2, "err", "one build directory only"),
            (["--no-build", "/nonexistent-build"], 1, "err",
             "no region demo at /nonexistent-build"),
            (["--no-build", build, "--", "--bogus"], 2, "err",
             "zelvo_region_demo: unknown option --bogus"),
            (["--no-build", build, "--", "-h"], 0, "out", "usage: zelvo_region_demo"),
        ]
    if kind == "test_sh":
        return [
            (["-h"], 0, "out", "usage: scripts/test.sh"),
            (["--help"], 0, "out", "ZELVO_CTEST_JOBS"),
            (["--soak-ful"], 2, "err", "test.sh: unknown option '--soak-ful'"),
            (["-D"], 2, "err", "test.sh: unknown option '-D'"),
            (["-x"], 2, "err", "test.sh: unknown option '-x'"),
            (["dir-a", "dir-b"], 2, "err", "one build directory only"),
        ]
    if kind == "ci_run":
        # A refused line would otherwise start the whole run.
        return [
            (["-h"], 0, "out", "usage: .ci/run"),
            (["--help"], 0, "out", "ZELVO_E2E"),
            (["--bogus"], 2, "err", ".ci/run: unknown argument '--bogus'"),
            (["build"], 2, "err", ".ci/run: unknown argument 'build'"),
        ]
    if kind == "zelvo_perf":
        # Every refused line would otherwise start a local run.
        return [
            (["-h"], 0, "out", "usage: zelvo_perf"),
            (["--help"], 0, "out", "--connect-timeout"),
            ([], 2, "err", "give one of -s, -c HOST and --local"),
            (["-s", "--local"], 2, "err", "give one of -s, -c HOST and --local"),
            (["--local", "--bogus"], 2, "err", "unknown option --bogus"),
            (["--local", "-n"], 2, "err", "-n needs a value"),
            (["--local", "-n", "-5"], 2, "err", "-n -5: want a whole number from 1 to"),
            (["--local", "-n", "0"], 2, "err", "-n 0: want a whole number from 1 to"),
            (["--local", "-n", "12x"], 2, "err", "-n 12x: want a whole number"),
            (["--local", "-w", "99999999999"], 2, "err", "-w 99999999999: want a whole number"),
            (["--local", "--stream", "1"], 2, "err", "--stream 1: want a whole number from 2"),
            (["--local", "-p", "99999"], 2, "err", "-p 99999: want a whole number from 1 to 65535"),
            (["--local", "-p", "0"], 2, "err", "-p 0: want a whole number from 1 to 65535"),
            (["--local", "--credits", "3"], 2, "err", "--credits 3: want a power of two from 2 to 64"),
            (["--local", "--credits", "128"], 2, "err", "--credits 128: want a power of two"),
            (["--local", "--credits", "0"], 2, "err", "--credits 0: want a power of two"),
            (["--local", "--seed", "-1"], 2, "err", "--seed -1: want a whole number"),
            (["--local", "--connect-timeout", "0"], 2, "err", "--connect-timeout 0: want a whole"),
            (["--local", "--case", "nosuch"], 2, "err", "--case nosuch: no such case; the cases: "
             "pingpong-64-busy"),
            (["--local", "--raw-only", "--case", "pingpong-64-idle1"], 2, "err",
             "the options leave no case to run"),
            (["--local", "--busy", "--case", "pingpong-64-block"], 2, "err",
             "the options leave no case to run"),
            (["--local", "--lib-only", "--raw-only"], 2, "err", "leave nothing to run"),
            (["-c", "1.2.3"], 2, "err", "-c 1.2.3: not an IPv4 address"),
            (["-s", "--bind", "localhost"], 2, "err", "--bind localhost: not an IPv4 address"),
        ]
    if kind == "zelvo_demo":
        return [
            (["-h"], 0, "out", "usage: zelvo_demo"),
            (["--help"], 0, "out", "-v"),
            (["--bogus"], 2, "err", "zelvo_demo: unknown option --bogus"),
            (["-v", "-x"], 2, "err", "zelvo_demo: unknown option -x"),
            (["--help"], 0, "out", "--dump-bits BITS"),
            (["--dump-bits"], 2, "err", "zelvo_demo: --dump-bits needs a nonzero number"),
            (["--dump-bits", "0x1"], 2, "err", "zelvo_demo: --dump-bits needs a nonzero number"),
            (["--dump-bits", "0"], 2, "err", "of the bits 0x4c00"),
            (["--dump-bits", "4k"], 2, "err", "zelvo_demo: --dump-bits needs"),
        ]
    if kind == "zelvo_region_demo":
        # Without ZELVO_SOCKLIB the RDS half cannot run: refused before any
        # context is made.
        return [
            (["-h"], 0, "out", "usage: zelvo_region_demo"),
            (["--help"], 0, "out", "--udp-only"),
            (["--bogus"], 2, "err", "zelvo_region_demo: unknown option --bogus"),
            ([], 2, "err", "the RDS run needs ZELVO_SOCKLIB"),
        ]
    sys.exit(f"unknown kind {kind}")


def usage_check(kind, program, build):
    for args, rc, stream, text in table(kind, build):
        got, out, err = run([program] + args)
        line = " ".join([os.path.basename(program)] + args)
        where = out if stream == "out" else err
        check(line, got == rc, f"exit {got}, want {rc}; stderr: {err.strip()[:300]}")
        check(line, text in where, f"no \"{text}\" on std{stream}: {where.strip()[:300]}")
        if rc == 2:
            check(line, "usage" in err, "the refusal shows no usage")


def connect_bound(perf):
    # A port nothing listens on: refused at once, tried again until the bound.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    refused_port = s.getsockname()[1]
    s.close()
    # A listener whose accept queue is full: further connects get no answer.
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    silent_port = lst.getsockname()[1]
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", silent_port))
        fillers.append(f)
    time.sleep(0.2)
    cases = [(refused_port, "Connection refused"), (silent_port, "no answer")]
    for port, why in cases:
        t0 = time.monotonic()
        got, out, err = run([perf, "-c", "127.0.0.1", "-p", str(port), "--connect-timeout", "1"],
                            timeout=30)
        took = time.monotonic() - t0
        what = f"connect to port {port} ({why})"
        check(what, got == 2, f"exit {got}; stderr: {err.strip()}")
        check(what, f"cannot reach the server at 127.0.0.1:{port} within 1 s" in err,
              err.strip())
        check(what, why in err, err.strip())
        check(what, 0.9 <= took < 10, f"gave up after {took:.1f} s, want about 1 s")
    for f in fillers:
        f.close()
    lst.close()


def rows(perf):
    base = [perf, "--local", "--raw-only", "--case", "pingpong-64-busy", "-n", "50", "-w", "5"]
    got, out, err = run(base)
    check("table run", got == 0, f"exit {got}; stderr: {err.strip()[:500]}")
    table_rows = [l for l in out.splitlines() if l.startswith("pingpong-64-busy")]
    err_rows = [l for l in err.splitlines() if l.startswith("pingpong-64-busy")]
    check("table run", len(table_rows) == 2, f"want the udp and udp+a rows: {out}")
    check("table run", err_rows == table_rows, f"stderr rows {err_rows} != table {table_rows}")
    check("table run", any(l.startswith("case ") for l in err.splitlines()),
          "no header before the rows on stderr")
    ratio_columns(out)
    # A ratio whose label is longer than the others (the ack-free one).
    got, out, err = run([perf, "--local", "--case", "pingpong-64-busy-ackfree", "--case",
                         "pingpong-64-busy", "-n", "50", "-w", "5"])
    check("ack-free run", got == 0, f"exit {got}; stderr: {err.strip()[:500]}")
    check("ack-free run", "no ack waited for" in out, f"no ack-free ratio: {out[-500:]}")
    ratio_columns(out)
    got, out, err = run(base + ["--json"])
    check("json run", got == 0, f"exit {got}; stderr: {err.strip()[:500]}")
    try:
        doc = json.loads(out)
        vias = [c["via"] for c in doc["cases"]]
        check("json run", vias == ["udp", "udp+a"], f"cases {vias}")
    except (ValueError, KeyError) as e:
        check("json run", False, f"standard output is not the JSON alone ({e}): {out[:300]}")
    check("json run", len([l for l in err.splitlines() if l.startswith("pingpong-64-busy")]) == 2,
          f"no rows on stderr: {err[:300]}")


def ratio_columns(out):
    """Every line of the ratio table ends its value where the header's
    "value" ends."""
    lines = out.splitlines()
    heads = [i for i, l in enumerate(lines) if l.startswith("ratio ")]
    check("ratio table", len(heads) == 1, f"no ratio table: {out[-500:]}")
    if not heads:
        return
    end = lines[heads[0]].index("value") + len("value")
    body = [l for l in lines[heads[0] + 1:] if l.strip()]
    check("ratio table", body, "no ratio rows")
    for l in body:
        check("ratio table", len(l) > end and l[end] == " " and l[end - 1] != " ",
              f"value out of its column: {l!r}")


# What the README calls each package that scripts/deps.sh installs.
README_TOOL = {"cmake": "cmake", "make": "make", "g++": "g++", "clang": "clang",
               "python3": "Python 3", "pkg-config": "pkg-config",
               "libgtest-dev": "GoogleTest", "libbenchmark-dev": "Google Benchmark",
               "iproute2": "iproute2"}


def deps(readme, deps_sh):
    import re
    checked = re.findall(r"missing\+=\(([^)]+)\)", open(deps_sh).read())
    m = re.search(r"\(`scripts/deps\.sh`: ([^)]*)\)", " ".join(open(readme).read().split()))
    check("tool list", m is not None, "the README names no tool list of scripts/deps.sh")
    listed = [t.strip() for t in m.group(1).split(",")] if m else []
    want = [README_TOOL.get(c, c) for c in checked]
    check("tool list", listed == want, f"README {listed}, scripts/deps.sh {want}")


def server_reason(perf):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    srv = subprocess.Popen([perf, "-s", "--bind", "127.0.0.1", "-p", str(port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           start_new_session=True, text=True)
    try:
        got, out, err = run([perf, "-c", "127.0.0.1", "-p", str(port), "--lib-only", "--case",
                             "pingpong-64-busy", "-n", "5", "-w", "1"])
        row = [l for l in out.splitlines() if l.startswith("pingpong-64-busy")]
        check("server failure", got == 1, f"exit {got}; stderr: {err.strip()[:500]}")
        check("server failure", len(row) == 1 and "FAILED: server: zelvocini:" in row[0]
              and "mtu 65536" in row[0], f"the row does not give the server's reason: {row}")
        check("server failure", "client: the server's library run failed: zelvocini:" in err,
              f"the client did not print the reason: {err.strip()[:500]}")
    finally:
        os.killpg(srv.pid, signal.SIGKILL)
        _, serr = srv.communicate()
    check("server failure", "server: the library run failed: zelvocini:" in serr,
          f"the server did not say why: {serr.strip()[:500]}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    what = sys.argv[1]
    if what == "usage":
        usage_check(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    elif what == "connect_bound":
        connect_bound(sys.argv[2])
    elif what == "rows":
        rows(sys.argv[2])
    elif what == "deps":
        deps(sys.argv[2], sys.argv[3])
    elif what == "server_reason":
        server_reason(sys.argv[2])
    else:
        sys.exit(__doc__)
    for f in failures:
        print("FAILED:", f)
    print(f"{what}: {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
