#!/usr/bin/env python3
"""Fails when a library file includes a header of a higher floor.

Floors, lowest first: include/, osd/, generic/core/, the subsystem folders
(generic/netcfg, conn, transfer, region, health, diag), generic/api/.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUBSYSTEMS = ('netcfg', 'conn', 'transfer', 'region', 'health', 'diag')


def floor_of_file(rel):
    parts = rel.split('/')
    if parts[0] == 'include':
        return 0
    if parts[0] == 'osd':
        return 1
    if parts[0] == 'generic':
        if parts[1] == 'core':
            return 2
        if parts[1] in SUBSYSTEMS:
            return 3
        if parts[1] == 'api':
            return 4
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
    if first == 'api':
        return 4
    return 99               # anything else (tests, platform internals) is out of bounds


pat = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
bad = []
for top in ('include', 'osd', 'generic'):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith(('.h', '.cpp', '.c')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            floor = floor_of_file(rel)
            if floor is None:
                continue
            with open(path, encoding='utf-8') as f:
                for inc in pat.findall(f.read()):
                    if floor_of_include(inc) > floor:
                        bad.append(f'{rel}: includes "{inc}" from a higher floor')
for line in bad:
    print(line)
if bad:
    sys.exit(1)
print(f'floors: no back-edge')
