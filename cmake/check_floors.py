#!/usr/bin/env python3
"""Fails when a library file includes a header of a higher floor, or a
subsystem includes another subsystem outside their order.

Floors, lowest first: include/, osd/, generic/core/, the subsystem folders,
generic/engine/ (the wait loop that drives the subsystems' services),
generic/api/.

The subsystems share one floor and are ordered within it, lowest first:

    diag -> netcfg -> transfer -> conn -> region -> health

Each may include only the subsystems before it: diag's dumps are called by
netcfg, transfer and conn; netcfg's address lists and station maps are read by transfer and conn;
conn, which makes and ends connections, uses the transfer layer, while
transfer reaches conn only through the connection events declared in core;
regions open their ports through conn and lay out their copies with
transfer's segments and windows, while the region calls of the lower
subsystems are declared in core (core/region_ops.h); the health monitor
reads the station maps, sends its beats through transfer and watches the
connections, while the monitor calls of the lower subsystems are declared
in core (core/monitor.h).

With --selftest the script checks its own verdicts on made-up trees.
"""
import os
import re
import sys
import tempfile

SUBSYSTEMS = ('diag', 'netcfg', 'transfer', 'conn', 'region', 'health')
RANK = {name: i for i, name in enumerate(SUBSYSTEMS)}


def floor_of_file(rel):
    parts = rel.split('/')
    if parts[0] == 'include':
        return 0
    if parts[0] == 'osd':
        return 1
    if parts[0] == 'generic' and len(parts) > 2:
        if parts[1] == 'core':
            return 2
        if parts[1] in SUBSYSTEMS:
            return 3
        if parts[1] == 'engine':
            return 4
        if parts[1] == 'api':
            return 5
    return None


def floor_of_include(inc):
    first = inc.split('/')[0]
    if '/' not in inc:
        return 0            # include/ headers and the platform interface
    if first == 'osd':
        return 1
    if first == 'core':
        return 2
    if first in SUBSYSTEMS:
        return 3
    if first == 'engine':
        return 4
    if first == 'api':
        return 5
    return 99               # anything else (tests, platform internals) is out of bounds


def verdict(rel, inc):
    """The complaint about one include of one file, or None."""
    floor = floor_of_file(rel)
    if floor is None:
        return None
    target = floor_of_include(inc)
    if target > floor:
        return f'{rel}: includes "{inc}" from a higher floor'
    if floor == 3 and target == 3:
        own = rel.split('/')[1]
        other = inc.split('/')[0]
        if own != other and RANK[other] > RANK[own]:
            return (f'{rel}: includes "{inc}": {own} may include only '
                    f'{", ".join(SUBSYSTEMS[:RANK[own]]) or "no other subsystem"}')
    return None


PAT = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def check(root):
    bad = []
    for top in ('include', 'osd', 'generic'):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp', '.c')):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                with open(path, encoding='utf-8') as f:
                    for inc in PAT.findall(f.read()):
                        v = verdict(rel, inc)
                        if v is not None:
                            bad.append(v)
    return bad


def selftest():
    # (file, include, accepted)
    cases = [
        ('generic/core/ctx.h', 'osd/clock.h', True),
        ('generic/core/ctx.h', 'conn/port.h', False),
        ('generic/transfer/send.cpp', 'core/conn_events.h', True),
        ('generic/transfer/send.cpp', 'conn/disconnect.h', False),
        ('generic/transfer/send.cpp', 'engine/wait.h', False),
        ('generic/transfer/send.cpp', 'diag/diag.h', True),
        ('generic/conn/connect.cpp', 'transfer/window.h', True),
        ('generic/diag/badseq.cpp', 'transfer/window.h', False),
        ('generic/netcfg/selftest.cpp', 'conn/aggport.h', False),
        ('generic/netcfg/nsm_id.cpp', 'core/monitor.h', True),
        ('generic/netcfg/nsm_id.cpp', 'health/heartbeat.h', False),
        ('generic/region/map.cpp', 'conn/aggport.h', True),
        ('generic/region/prepare.cpp', 'health/heartbeat.h', False),
        ('generic/health/heartbeat.cpp', 'netcfg/nsm.h', True),
        ('generic/health/heartbeat.cpp', 'conn/aggport.h', True),
        ('generic/conn/close_handlers.cpp', 'region/map.h', False),
        ('generic/health/standin.cpp', 'region/map.h', True),
        ('generic/health/standin.cpp', 'engine/wait.h', False),
        ('generic/engine/wait_round.cpp', 'conn/reap.h', True),
        ('generic/engine/wait_round.cpp', 'api/frame.h', False),
        ('generic/api/exports_rq.cpp', 'engine/wait.h', True),
        ('generic/conn/reap.cpp', 'engine/wait.h', False),
        ('osd/poll.cpp', 'core/ctx.h', False),
        ('generic/conn/reap.cpp', 'tests/kit.h', False),
    ]
    failed = 0
    for rel, inc, ok in cases:
        if (verdict(rel, inc) is None) != ok:
            print(f'selftest: {rel} including "{inc}" should be '
                  f'{"accepted" if ok else "refused"}')
            failed += 1
    # The walk over a tree: one bad include among good ones is reported.
    with tempfile.TemporaryDirectory() as tmp:
        for rel, text in (('generic/transfer/a.cpp', '#include "core/ctx.h"\n#include "conn/b.h"\n'),
                          ('generic/conn/b.h', '#  include "transfer/c.h"\n'),
                          ('generic/engine/d.cpp', '#include "conn/b.h"\n')):
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        found = check(tmp)
        if len(found) != 1 or not found[0].startswith('generic/transfer/a.cpp'):
            print(f'selftest: the tree walk reported {found}')
            failed += 1
    if failed:
        sys.exit(1)
    print(f'floors selftest: {len(cases) + 1} cases')


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--selftest':
        selftest()
        sys.exit(0)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad = check(root)
    for line in bad:
        print(line)
    if bad:
        sys.exit(1)
    print('floors: no back-edge, no sideways include outside the order')
