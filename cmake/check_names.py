#!/usr/bin/env python3
"""Fails when a library file names a trace category or a region bit of its
own.

Trace categories are named once, in generic/core/trace.h (the OS layer's
trace flags in osd/trace.h): no other file defines a constant that looks
like one, and no trace or dump call passes a bare number as its category.

The bits of the buffer-id flag byte (flags_zelvobid) are named once, in
generic/core/region.h, and those of the zero-copy flag word
(zcpyflg_zelvoctx) once, in generic/core/flags.h: a home gives no value two
names, and no other file defines a constant of a named bit's value that it
reads that word with (on a line that names the word's field, or a variable
taken from it).

With --selftest the script checks its own verdicts on made-up trees.
"""
import os
import re
import sys
import tempfile

HOMES = {'generic/core/trace.h', 'generic/core/trace_state.h', 'osd/trace.h'}

# (word, home, pattern of its named bits, the field that holds the word,
# names no other file gives a bit)
BIT_WORDS = (
    ('buffer-id flags', 'generic/core/region.h',
     r'ZELVOBID_FLAGS_\w+|ZELVO_RDS_ZCOPY_BID|ZELVO_BID_NETBITS', 'flags_zelvobid',
     r'ZELVOBID_FLAGS_\w+|ZELVO_RDS_ZCOPY_BID|ZELVO_BID_NETBITS'),
    ('zero-copy flags', 'generic/core/flags.h', r'ZELVO_ZCPY_\w+', 'zcpyflg_zelvoctx',
     r'ZELVO_ZCPY_\w+|ZELVO_ZC_\w+'),
)

local_def = re.compile(
    r'^\s*(?:inline\s+)?(?:static\s+)?constexpr\s+[\w:]+\s+'
    r'(kTrc\w*|kCat\w*|S?ZELVO_TRC_\w+)\s*=', re.M)
bare_cat = re.compile(r'\b(?:zelvo_d?trace(?:_ip)?|zelvo_trace_on|zelvo_dump_on)\(\s*[^,()]+,\s*0x', re.M)
const_def = re.compile(
    r'^\s*(?:inline\s+)?(?:static\s+)?constexpr\s+[\w:]+\s+(\w+)\s*=\s*([^;]+);', re.M)
plain_value = re.compile(r'^[0-9a-fA-FxXuUlL\s|<>()]+$')


def value_of(expr):
    """The value of a constant made of integer literals, or None."""
    if not plain_value.match(expr):
        return None
    text = re.sub(r'(?<=[0-9a-fA-F])[uUlL]+\b', '', expr)
    try:
        return int(eval(text, {'__builtins__': {}}))  # literals, | and << only
    except Exception:
        return None


def named_bits(text, pattern):
    """name -> value of a home's named bits (shift counts left out)."""
    bits = {}
    for m in const_def.finditer(text):
        name, expr = m.group(1), m.group(2)
        if re.fullmatch(pattern, name) and not name.endswith('SHIFT'):
            v = value_of(expr)
            if v is not None:
                bits[name] = v
    return bits


def line_of(text, pos):
    return text.count('\n', 0, pos) + 1


def local_bits(rel, text, field, values, word, home, foreign):
    """Local constants of a named bit's value that read the word, and
    bits named like the word's own outside its home."""
    found = []
    for m in const_def.finditer(text):
        if re.fullmatch(foreign, m.group(1)) and value_of(m.group(2)) is not None:
            found.append(f'{rel}:{line_of(text, m.start())}: {m.group(1)}: the bits of the '
                         f'{word} are named in {home[len("generic/"):]}')
    aliases = set(re.findall(r'(\w+)\s*=\s*[^;=]*\b' + field + r'\b', text))
    readers = [field] + sorted(aliases)
    reads = re.compile(r'\b(?:' + '|'.join(map(re.escape, readers)) + r')\b')
    for m in const_def.finditer(text):
        name = m.group(1)
        v = value_of(m.group(2))
        if v is None or v not in values:
            continue
        use = re.compile(r'\b' + re.escape(name) + r'\b')
        for line in text.split('\n'):
            if use.search(line) and reads.search(line) and not const_def.match(line):
                found.append(f'{rel}:{line_of(text, m.start())}: {name}: a bit of the {word} '
                             f'has its one name in {home[len("generic/"):]} '
                             f'({values[v]})')
                break
    return found


def check(root):
    bad = []
    words = []
    for word, home, pattern, field, foreign in BIT_WORDS:
        path = os.path.join(root, home)
        bits = {}
        if os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                text = f.read()
            bits = named_bits(text, pattern)
        values = {}
        for name, v in bits.items():
            if v in values:
                bad.append(f'{home}: {name} and {values[v]}: two names for 0x{v:x} of the {word}')
            else:
                values[v] = name
        words.append((word, home, field, values, foreign))
    for top in ('osd', 'generic'):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding='utf-8') as f:
                    text = f.read()
                if rel not in HOMES:
                    for m in local_def.finditer(text):
                        bad.append(f'{rel}:{line_of(text, m.start())}: {m.group(1)}: '
                                   'trace categories are named in core/trace.h')
                for m in bare_cat.finditer(text):
                    bad.append(f'{rel}:{line_of(text, m.start())}: a bare number as trace category')
                for word, home, field, values, foreign in words:
                    if rel != home and values:
                        bad.extend(local_bits(rel, text, field, values, word, home, foreign))
    return bad


def selftest():
    region = ('inline constexpr uint8_t ZELVO_RDS_ZCOPY_BID = 0x80;\n'
              'inline constexpr uint8_t ZELVO_BID_NETBITS = 0x30;\n'
              'inline constexpr unsigned ZELVO_BID_NETSHIFT = 4;\n'
              'inline constexpr uint8_t ZELVOBID_FLAGS_ANT = 0x08;\n')
    flags = ('inline constexpr uint32_t ZELVO_ZCPY_KEEPKEYS = 0x2000;\n'
             'inline constexpr uint32_t ZELVO_ZCPY_INJECT = 0x80000;\n'
             'inline constexpr unsigned ZELVO_ZCPY_INJSHIFT = 20;\n')
    # (what, files beside the two homes, home texts, files reported)
    cases = [
        ('a clean tree', {'generic/region/a.cpp':
                          'if (b.flags_zelvobid & ZELVOBID_FLAGS_ANT) f();\n'}, None, []),
        ('a local copy read with the field',
         {'generic/region/a.cpp': 'constexpr uint8_t kBidAnt = 0x08;\n'
                                  'if (b.flags_zelvobid & kBidAnt) f();\n'},
         None, ['generic/region/a.cpp']),
        ('a local copy read through a variable taken from the field',
         {'generic/transfer/b.cpp': 'constexpr uint32_t kInj = 1u << 19;\n'
                                    'const uint32_t zf = ctx->zcpyflg_zelvoctx;\n'
                                    'if (zf & kInj) f();\n'},
         None, ['generic/transfer/b.cpp']),
        ('a constant of the same value that reads something else',
         {'generic/api/c.cpp': 'constexpr uint32_t kZcpyOneIf = 8192;\n'
                               'p.minzcpy = kZcpyOneIf;\n'
                               'ctx->zcpyflg_zelvoctx = zcpy_flags(z);\n'},
         None, []),
        ('a constant read with the field whose value has no name',
         {'generic/region/d.cpp': 'constexpr uint8_t kLow = 0x01;\n'
                                  'if (b.flags_zelvobid & kLow) f();\n'},
         None, []),
        ('a constant made of named bits',
         {'generic/region/e.cpp':
          'constexpr uint8_t kKeep = static_cast<uint8_t>(~(ZELVO_RDS_ZCOPY_BID | ZELVO_BID_NETBITS));\n'
          'b.flags_zelvobid &= kKeep;\n'},
         None, []),
        ("a bit named like the word's own outside its home",
         {'generic/region/zc.h': 'inline constexpr uint32_t ZELVO_ZC_TESTMODE = 0x80000;\n'},
         None, ['generic/region/zc.h']),
        ('two names for one bit in the home', {},
         (region, flags + 'inline constexpr uint32_t ZELVO_ZCPY_TESTMODE = 0x80000;\n'),
         ['generic/core/flags.h']),
        ('a local trace category', {'generic/conn/f.cpp': 'constexpr uint32_t kTrcMine = 0x4;\n'},
         None, ['generic/conn/f.cpp']),
    ]
    failed = 0
    for what, files, homes, want in cases:
        with tempfile.TemporaryDirectory() as tmp:
            texts = dict(files)
            texts['generic/core/region.h'], texts['generic/core/flags.h'] = homes or (region, flags)
            for rel, text in texts.items():
                path = os.path.join(tmp, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w', encoding='utf-8') as f:
                    f.write(text)
            found = sorted({line.split(':')[0] for line in check(tmp)})
            if found != want:
                print(f'selftest: {what}: reported {found}, wanted {want}')
                failed += 1
    if failed:
        sys.exit(1)
    print(f'names selftest: {len(cases)} cases')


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
    print('names: every trace category from core/trace.h, every buffer-id and '
          'zero-copy flag from its home')
