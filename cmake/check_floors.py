#!/usr/bin/env python3
"""Fails when a library file includes a header of a higher floor, a
subsystem includes another subsystem outside their order, or a core header
that is not a hook header declares a function a higher floor defines.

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
transfer's segments and windows, while the lower subsystems reach the
region side only through its hooks declared in core (core/region_hooks.h);
api and the engine call the region side through region/entry.h; the health
monitor reads the station maps, sends its beats through transfer and
watches the connections, while the lower subsystems reach the monitor only
through its hooks declared in core (core/monitor_hooks.h); api and the
engine call it through health/entry.h.

A lower floor reaches a higher one only through a declaration in core that
the higher one defines and the linker resolves. Such declarations belong in
the hook headers: core/*_hooks.h (region_hooks.h, monitor_hooks.h,
conn_hooks.h, wait_hooks.h, api_hooks.h), core/conn_events.h, core/dump.h,
core/service_table.h and core/admin_kinds.h. Any other core header that
declares a function defined in a higher floor is reported, with no
exception. The count of such functions in each hook header is printed.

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


def includes_bad(root):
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


HOOK_NAMES = ('conn_events.h', 'dump.h', 'service_table.h', 'admin_kinds.h')


def is_hook_header(rel):
    name = rel.rsplit('/', 1)[-1]
    return name.endswith('_hooks.h') or name in HOOK_NAMES


SKIP = re.compile(r'(typedef|using|static_assert|struct|class|enum|union|template|namespace|'
                  r'return|extern\s*""\s*$)\b')


def strip_code(text):
    """Comments gone, string and character literals emptied."""
    text = re.sub(r'//[^\n]*|/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)


def top_level(text):
    """(statement, terminator) of each statement outside any body: ';' ends
    a declaration, '{' opens a definition. Namespace and extern "C" blocks
    are walked through."""
    out, buf, depth, blocks = [], [], 0, 0
    for ch in text:
        if depth:
            depth += {'{': 1, '}': -1}.get(ch, 0)
            continue
        if ch not in ';{}':
            buf.append(ch)
            continue
        stmt = re.sub(r'^\s*#[^\n]*$', '', ''.join(buf), flags=re.M).strip()
        buf = []
        if ch == '{':
            if re.match(r'(namespace\b|extern\s*""\s*$)', stmt):
                blocks += 1
            else:
                out.append((stmt, '{'))
                depth = 1
        elif ch == '}':
            blocks = max(blocks - 1, 0)
        else:
            out.append((stmt, ';'))
    return out


def function_name(stmt):
    """The name a declaration or definition of a function introduces, or None."""
    stmt = re.sub(r'\[\[.*?\]\]', ' ', stmt).strip()
    if not stmt or SKIP.match(stmt):
        return None
    paren = stmt.find('(')
    if paren < 0 or '=' in stmt[:paren]:
        return None
    m = re.search(r'(\w+)\s*$', stmt[:paren])
    return m.group(1) if m else None


def calls_up(root):
    """{core header: sorted names it declares that only a higher floor defines}."""
    defined = {}
    declared = {}
    for dirpath, _, files in os.walk(os.path.join(root, 'generic')):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            floor = floor_of_file(rel)
            if floor is None:
                continue
            with open(path, encoding='utf-8') as f:
                text = strip_code(f.read())
            for stmt, term in top_level(text):
                fn = function_name(stmt)
                if fn is None:
                    continue
                if term == '{':
                    defined.setdefault(fn, set()).add(floor)
                elif floor == 2 and name.endswith('.h'):
                    declared.setdefault(rel, set()).add(fn)
    up = {}
    for rel, names in declared.items():
        higher = sorted(n for n in names if n in defined and min(defined[n]) > 2)
        if higher:
            up[rel] = higher
    return up


def declarations_bad(root):
    """The complaints about core headers, and the hook headers' counts."""
    bad, counts = [], {}
    for rel, names in sorted(calls_up(root).items()):
        if is_hook_header(rel):
            counts[rel] = len(names)
        else:
            bad.append(f'{rel}: declares {", ".join(names)}, defined in a higher floor; '
                       f'such declarations belong in a hook header')
    return bad, counts


def check(root):
    bad = includes_bad(root)
    decl, _ = declarations_bad(root)
    return bad + decl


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
        ('generic/netcfg/nsm_id.cpp', 'core/monitor_hooks.h', True),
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
    # Declarations of calls up: (tree, complaints naming, counts).
    core_ok = ('generic/core/clock.h', 'uint64_t zelvo_now(zelvoctx *ctx);\n'
               'inline int zelvo_two() { return 2; }\n')
    defs = ('generic/core/clock.cpp', 'uint64_t zelvo_now(zelvoctx *ctx) { return 0; }\n')
    conn_defs = ('generic/conn/close.cpp', 'namespace {\nvoid helper() {}\n}  // namespace\n'
                 'extern "C" {\nvoid zelvo_close(zelvoctx *ctx) { helper(); }\n}\n'
                 '[[gnu::cold]] int zelvo_cncl(zelvoctx *, uint32_t s) {\n  return s;\n}\n')
    api_defs = ('generic/api/ctx_check.cpp', 'void *zelvo_modchk() { return nullptr; }\n')
    engine_defs = ('generic/engine/wait_history.cpp',
                   'void zelvo_whistst_event(zelvoctx *ctx, uint32_t events) {}\n')
    trees = [
        # A core header that declares its own functions only.
        ([core_ok, defs, conn_defs], [], {}),
        # A plain core header declaring a call up is refused, a hook header counted.
        ([('generic/core/conn_rec.h', '// zelvo_close(ctx);\nvoid zelvo_close(zelvoctx *ctx);\n'),
          ('generic/core/close_hooks.h', 'void zelvo_close(zelvoctx *ctx);\n'
           'int zelvo_cncl(zelvoctx *ctx,\n               uint32_t s);\n'),
          ('generic/core/dump.h', 'void zelvo_close(zelvoctx *ctx);\n'), conn_defs],
         ['generic/core/conn_rec.h'],
         {'generic/core/close_hooks.h': 2, 'generic/core/dump.h': 1}),
        # Calls up into the engine and the api: refused from record and
        # context headers, counted in their hook headers; a name that only
        # resembles a hook header is refused.
        ([('generic/core/ctx.h', 'void *zelvo_modchk();\n'),
          ('generic/core/whist_rec.h', 'void zelvo_whistst_event(zelvoctx *ctx, uint32_t e);\n'),
          ('generic/core/hooks.h', 'void *zelvo_modchk();\n'),
          ('generic/core/api_hooks.h', 'void *zelvo_modchk();\n'),
          ('generic/core/wait_hooks.h', 'void zelvo_whistst_event(zelvoctx *ctx, uint32_t e);\n'),
          api_defs, engine_defs],
         ['generic/core/ctx.h', 'generic/core/hooks.h', 'generic/core/whist_rec.h'],
         {'generic/core/api_hooks.h': 1, 'generic/core/wait_hooks.h': 1}),
        # A function core defines is no call up, also when a higher floor
        # defines a local one of the same name.
        ([('generic/core/lookup.h', 'uint64_t zelvo_now(zelvoctx *ctx);\n'), defs,
          ('generic/conn/clock_use.cpp',
           'namespace {\nuint64_t zelvo_now(zelvoctx *ctx) { return 1; }\n}  // namespace\n')],
         [], {}),
    ]
    for files, complaints, counts in trees:
        with tempfile.TemporaryDirectory() as tmp:
            for rel, text in files:
                path = os.path.join(tmp, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w', encoding='utf-8') as f:
                    f.write(text)
            found, got = declarations_bad(tmp)
            named = sorted(line.split(':')[0] for line in found)
            if named != sorted(complaints) or got != counts:
                print(f'selftest: {[r for r, _ in files]} gave {found}, {got}')
                failed += 1
    if failed:
        sys.exit(1)
    print(f'floors selftest: {len(cases) + 1 + len(trees)} cases')


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--selftest':
        selftest()
        sys.exit(0)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad = includes_bad(root)
    decl, counts = declarations_bad(root)
    for line in bad + decl:
        print(line)
    for rel, n in sorted(counts.items()):
        print(f'floors: {rel}: {n} functions of higher floors')
    if bad or decl:
        sys.exit(1)
    print('floors: no back-edge, no sideways include outside the order, '
          'calls up declared only in hook headers')
