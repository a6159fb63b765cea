#!/usr/bin/env python3
"""Fails when a library file names a trace category of its own.

Trace categories are named once, in generic/core/trace.h (the OS layer's
trace flags in osd/trace.h): no other file defines a constant that looks
like one, and no trace or dump call passes a bare number as its category.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOMES = {'generic/core/trace.h', 'generic/core/trace_state.h', 'osd/trace.h'}

local_def = re.compile(
    r'^\s*(?:inline\s+)?(?:static\s+)?constexpr\s+[\w:]+\s+'
    r'(kTrc\w*|kCat\w*|S?ZELVO_TRC_\w+)\s*=', re.M)
bare_cat = re.compile(r'\b(?:zelvo_d?trace(?:_ip)?|zelvo_trace_on|zelvo_dump_on)\(\s*[^,()]+,\s*0x', re.M)

bad = []
for top in ('osd', 'generic'):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding='utf-8') as f:
                text = f.read()
            if rel not in HOMES:
                for m in local_def.finditer(text):
                    line = text.count('\n', 0, m.start()) + 1
                    bad.append(f'{rel}:{line}: {m.group(1)}: trace categories are named in core/trace.h')
            for m in bare_cat.finditer(text):
                line = text.count('\n', 0, m.start()) + 1
                bad.append(f'{rel}:{line}: a bare number as trace category')
for line in bad:
    print(line)
if bad:
    sys.exit(1)
print('names: every trace category from core/trace.h')
