#!/usr/bin/env python3
"""The diagnostics of a running demo, as the README shows them.

demo_dump.py DEMO_SH BUILD_DIR

Runs scripts/demo.sh --no-build BUILD_DIR -- --hold S --ask-dump --trace-file F
--dump-bits 0x4000,
waits for the receiver's "holding" line, sends SIGUSR1 to the pid it names,
and checks: the receiver's trace file holds the context dump's frame (first
and "complete" lines under the tag "ctx", with the hex dumps the dump bit
asks for) and the peer's dump request; its standard output the statistics
records column by column by name, every value in its column. Every
step is bounded in time; the demo's process group is ended by its pid.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HOLD_S = 6
BOUND_S = 60


def main():
    demo_sh, build = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace.txt")
        out_path = os.path.join(tmp, "out.txt")
        with open(out_path, "w") as out:
            p = subprocess.Popen([demo_sh, "--no-build", build, "--", "--hold", str(HOLD_S),
                                  "--ask-dump", "--trace-file", trace, "--dump-bits", "0x4000"],
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            pid = None
            end = time.monotonic() + BOUND_S
            while pid is None and time.monotonic() < end and p.poll() is None:
                m = re.search(r"kill -USR1 (\d+) dumps", open(out_path).read())
                if m:
                    pid = int(m.group(1))
                else:
                    time.sleep(0.05)
            if pid is None:
                failures.append("no holding line")
            else:
                os.kill(pid, signal.SIGUSR1)
            rc = p.wait(timeout=BOUND_S)
            if rc != 0:
                failures.append(f"demo exit status {rc}")
        except subprocess.TimeoutExpired:
            failures.append("demo did not end in time")
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        text = open(out_path).read()
        lines = open(trace).read().splitlines() if os.path.exists(trace) else []

    def has(rx):
        return any(re.search(rx, l) for l in lines)

    if pid is not None:
        if not has(r"^ZELVO:\[[0-9a-f]+\.\d+\]\{ctx\}: ZELVOCTX: 0x0x[0-9a-f]+ ctx "):
            failures.append("no first line of the dump")
        if not has(r"^ZELVO:\[[0-9a-f]+\.\d+\]\{ctx\}: ZELVOCTX: 0x0x[0-9a-f]+ complete$"):
            failures.append("no complete line of the dump")
        if "receiver: dumping the context (detail 2)" not in text:
            failures.append("the receiver did not dump")
        for name in ("ctxptr", "ospid", "ptno", "tot_rcvs"):
            if not re.search(r"^  %s +\S" % name, text, re.M):
                failures.append(f"no statistics column {name}")
        # Every column's value starts in the same place, the 16-byte key's too.
        stats = re.findall(r"^  \S+ +\S.*$", text.split("statistics:", 1)[-1], re.M)
        misplaced = [l for l in stats if len(l) <= 23 or l[22] != " " or l[23] == " "]
        if not stats or misplaced:
            failures.append(f"statistics values out of their column: {misplaced[:3]}")
        if not any(re.match(r"^  ctx +[0-9a-f]{32}$", l) for l in stats):
            failures.append("no 16-byte key column")
        # --dump-bits 0x4000: the objects of the context dump come with hex dumps.
        if not has(r"^ZELVO:\[[0-9a-f]+\.\d+\]\{ctx\}: START MEMORY DUMP, "):
            failures.append("no hex dump in the context dump (--dump-bits 0x4000)")
        m = re.search(r"^  ospid +(\d+)$", text, re.M)
        if m and int(m.group(1)) != pid:
            failures.append(f"ospid {m.group(1)} is not the receiver's pid {pid}")
    # Every library line ends with its line end: no line runs into the next.
    joined = [l for l in lines if "ZELVO:[" in l[1:]]
    if joined:
        failures.append(f"library lines run into each other: {joined[:2]}")
    if not has(r"received dump context for sconno 0x[0-9a-f]+ aconno 0x[0-9a-f]+$"):
        failures.append("the peer's dump request did not arrive")
    if "sender: asked the receiver for its dump (sent)" not in text:
        failures.append("the sender did not ask")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
