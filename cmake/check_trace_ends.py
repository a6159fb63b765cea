#!/usr/bin/env python3
"""Fails when a trace format of the library does not end with a line end.

check_trace_ends.py [ROOT]   checks osd/ and generic/ under ROOT
check_trace_ends.py --selftest

A trace format is a run of adjacent string literals (with the identifiers
between them: macro parameters, PRI* macros, names of macros defined as a
literal in the same file) whose text begins with the line prefix "ZELVO:[".
Its last piece must be a literal that ends with "\\n"; the two specified
formats that end with "\\n," are let through (the emitter ends their
comma's line). A macro defined as a literal alone is a prefix, not a line.
"""
import os
import re
import sys

PREFIX = 'ZELVO:['
TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/'
    r'|R"(?P<d>[^(\s]*)\((?P<raw>.*?)\)(?P=d)"'
    r'|"(?P<str>(?:\\.|[^"\\\n])*)"'
    r"|'(?:\\.|[^'\\\n])*'"
    r'|(?P<id>[A-Za-z_]\w*)'
    r'|(?P<ws>\s+)'
    r'|.', re.S)
LITERAL_MACRO = re.compile(r'^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+((?:"(?:\\.|[^"\\\n])*"[ \t]*)+)$', re.M)


def formats(text):
    """Yields (line, pieces) for each run of literals; a piece is ('s', text)
    or ('id', name)."""
    text = text.replace('\\\n', ' \n')  # line splices, keeping the line numbers
    macros = {}
    for m in LITERAL_MACRO.finditer(text):
        macros[m.group(1)] = ''.join(re.findall(r'"((?:\\.|[^"\\\n])*)"', m.group(2)))
    defined_at = {m.start(k) for m in LITERAL_MACRO.finditer(text) for k in (1, 2)}
    toks = []
    for m in TOKEN.finditer(text):
        if m.group('ws') is not None or m.group(0).startswith(('//', '/*')):
            continue
        if m.group('str') is not None:
            toks.append(('s', m.group('str'), m.start()))
        elif m.group('raw') is not None:
            toks.append(('s', m.group('raw'), m.start()))
        elif m.group('id') is not None:
            toks.append(('id', m.group('id'), m.start()))
        else:
            toks.append(('p', m.group(0), m.start()))
    i = 0
    while i < len(toks):
        kind, _, start = toks[i]
        if kind == 'p' or (kind == 'id' and toks[i][1] not in macros):
            i += 1
            continue
        # A run: literals and identifiers, with at least one literal.
        j = i
        pieces = []
        while j < len(toks) and toks[j][0] in ('s', 'id'):
            if toks[j][0] == 'id' and j > i and toks[j - 1][0] == 'id':
                break
            if toks[j][0] == 'id' and j + 1 < len(toks) and toks[j + 1][1] == '(':
                break  # a call or a function-like macro follows the run
            pieces.append(toks[j][:2])
            j += 1
        if any(p[0] == 's' for p in pieces) and start not in defined_at:
            yield text.count('\n', 0, start) + 1, pieces, macros
        i = max(j, i + 1)


def text_of(pieces, macros):
    out = []
    for kind, val in pieces:
        if kind == 's':
            out.append(val)
        elif val in macros:
            out.append(macros[val])
        else:
            out.append('\0')  # unknown text
    return ''.join(out)


def check_text(text):
    """Returns (formats seen, [(line, message)])."""
    seen = 0
    bad = []
    for line, pieces, macros in formats(text):
        full = text_of(pieces, macros)
        if not full.startswith(PREFIX):
            continue
        seen += 1
        last = pieces[-1]
        if last[0] != 's' and last[1] not in macros:
            bad.append((line, 'the format ends with ' + last[1] + ', not with a literal "\\n"'))
        elif not (full.endswith('\\n') or full.endswith('\\n,')):
            bad.append((line, 'the format does not end with "\\n": ' + full[:60].replace('\0', '?')))
    return seen, bad


def check_tree(root):
    seen = 0
    bad = []
    for top in ('osd', 'generic'):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8') as f:
                    n, b = check_text(f.read())
                seen += n
                rel = os.path.relpath(path, root)
                bad += [f'{rel}:{line}: {msg}' for line, msg in b]
    return seen, bad


SELFTEST = [
    # (source, formats seen, failures)
    ('zelvo_trace(ctx, 0, 0, 9, "ZELVO:[%llx.%lld]{%s}: done %d\\n", x);', 1, 0),
    ('zelvo_trace(ctx, 0, 0, 9, "ZELVO:[%llx.%lld]{%s}: done %d", x);', 1, 1),
    ('f("ZELVO:[%llx.%lld]{%s}: a "\n  "b\\n");', 1, 0),
    ('f("ZELVO:[%llx.%lld]{%s}: a\\n"\n  "b");', 1, 1),
    ('f("ZELVO:[%llx.%lld]{%s}: v %" PRIu64 "\\n", v);', 1, 0),
    ('f("ZELVO:[%llx.%lld]{%s}: v %" PRIu64, v);', 1, 1),
    ('#define P(t) f("ZELVO:[%llx.%lld]{%s}: " t "\\n")', 1, 0),
    ('#define P(t) f("ZELVO:[%llx.%lld]{%s}: " t)', 1, 1),
    ('#define ZP "ZELVO:[%llx.%lld]{%s}: "\nf(ZP "x\\n");\nf(ZP "y");', 2, 1),
    ('f("ZELVO:[%llx.%lld]{%s}: status %s\\n,", s);', 1, 0),
    ('f(c ? "ZELVO:[%llx.%lld]{%s}: a\\n" : "ZELVO:[%llx.%lld]{%s}: b");', 2, 1),
    ('// "ZELVO:[%llx.%lld]{%s}: in a comment"\nf("plain text");', 0, 0),
    ('f("ZELVO:[%llx.%lld]{%s}: \\"quoted\\"\\n");', 1, 0),
    ('#define L(c, f, ...) t((c), "ZELVO:[%llx.%lld]{%s}: " f "\\n" __VA_OPT__(, ) __VA_ARGS__)', 1, 0),
    ('#define L(t) g("ZELVO:[%llx.%lld]{%s}: " t     \\\n    "(redacted)%s\\n", ip)', 1, 0),
    ('#define L(t) g("ZELVO:[%llx.%lld]{%s}: " t     \\\n    "(redacted)%s", ip)', 1, 1),
]


def selftest():
    wrong = 0
    for src, want_seen, want_bad in SELFTEST:
        seen, bad = check_text(src)
        if seen != want_seen or len(bad) != want_bad:
            wrong += 1
            print(f'selftest: {src!r}: {seen} formats, {len(bad)} failures; '
                  f'want {want_seen}, {want_bad}')
    if wrong:
        sys.exit(1)
    print(f'trace ends selftest: {len(SELFTEST)} cases')


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--selftest':
        selftest()
        return
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    seen, bad = check_tree(root)
    for line in bad:
        print(line)
    if bad:
        print(f'{len(bad)} of {seen} trace formats do not end with a line end')
        sys.exit(1)
    print(f'trace ends: all {seen} trace formats end with a line end')


if __name__ == '__main__':
    main()
