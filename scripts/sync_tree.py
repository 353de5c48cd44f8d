#!/usr/bin/env python3
"""Makes TO a copy of FROM, for the bug builds of scripts/bugs.sh: a file
whose bytes did not change keeps its time, so that a build compiles only what
changed; a file that did change gets the time of the copy, never FROM's (a
file put back as it was, say a patch no longer applied, is older than what
was built from the patched one, and make would keep that); a file that FROM
lacks goes.

Usage: scripts/sync_tree.py FROM TO
"""

import filecmp
import os
import shutil
import sys


def unchanged(origin, to):
    return (not os.path.islink(origin) and os.path.isfile(to) and not os.path.islink(to)
            and filecmp.cmp(origin, to, shallow=False))


def sync(source, target):
    wanted = set()
    for directory, _, files in os.walk(source):
        for name in files:
            origin = os.path.join(directory, name)
            relative = os.path.relpath(origin, source)
            wanted.add(relative)
            to = os.path.join(target, relative)
            if unchanged(origin, to):
                continue
            os.makedirs(os.path.dirname(to), exist_ok=True)
            if os.path.lexists(to):
                os.remove(to)
            shutil.copy(origin, to, follow_symlinks=False)
    for directory, _, files in os.walk(target):
        for name in files:
            path = os.path.join(directory, name)
            if os.path.relpath(path, target) not in wanted:
                os.remove(path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sync(sys.argv[1], sys.argv[2])
