#!/usr/bin/env python3
"""Tests of the layer check. Every case copies the good tree in testdata/good,
plants its own few files from testdata/<case> over it, and runs the check on
the copy as a separate process, the way CTest runs it on the real tree."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'layerCheck.py')
TESTDATA = os.path.join(HERE, 'testdata')

# (case, extra arguments with TREE for the copy, exit status, texts the output
# must hold). The good tree keeps lib/base/sub without a CMakeLists.txt out of
# the table, lists lib/base/sub in a free-text cell and lib/ghost in a table
# after the section, and has a comment naming an upward link: all must pass.
CASES = [
    ('good', [], 0, ['layerCheck: 6 folders on 3 floors, 12 files, 9 includes, 4 links: no fault']),
    ('upwardInclude', [], 1,
     ['lib/side/side.h:2: lib/side (floor 2) includes apps/tool/tool.h of apps/tool (floor 3), '
      'a higher floor']),
    ('missingInclude', [], 1,
     ['lib/mid/mid.h:1: lib/mid includes lib/base/gone.h, which does not exist']),
    ('privateFromProduction', [], 1,
     ['lib/side/side.cpp:1: lib/side includes lib/base/baseInt.h, a private header of lib/base']),
    ('privateFromTest', [], 0, ['no fault']),
    ('includeCircle', [], 1,
     ['lib/mid/mid.h:1: circle lib/mid -> lib/side -> lib/mid',
      '  lib/mid/mid.h:1: lib/mid includes lib/side/side.h',
      '  lib/side/side.cpp:1: lib/side includes lib/mid/mid.h']),
    ('testIncludeNoCircle', [], 0, ['no fault']),
    ('linkCircle', [], 1,
     ['lib/mid/CMakeLists.txt:3: circle lib/mid -> lib/side -> lib/mid',
      '  lib/mid/CMakeLists.txt:3: lib/mid links side (lib/side)',
      '  lib/side/CMakeLists.txt:1: lib/side links mid (lib/mid)']),
    ('testDepsNoCircle', [], 0, ['no fault']),
    ('depsUp', [], 1,
     ['lib/base/CMakeLists.txt:2: lib/base (floor 1) links side of lib/side (floor 2), '
      'a higher floor']),
    ('testDepsUp', [], 1,
     ['lib/base/CMakeLists.txt:1: lib/base (floor 1) links tool of apps/tool (floor 3) '
      'for its tests, a higher floor']),
    ('missingFromTable', [], 1,
     ['lib/side/CMakeLists.txt:1: lib/side has no floor in docs/architecture.md']),
    ('headerOnlyMissing', [], 1,
     ['lib/kit/kit.h:1: lib/kit (code without a CMakeLists.txt) has no floor in '
      'docs/architecture.md']),
    ('otherDoc', ['--doc', 'TREE/docs/other.md'], 1,
     ['docs/other.md:6: lib/ghost is on floor 1 but is no target folder',
      'docs/other.md:7: lib/base is listed again on floor 2 (first on floor 1, line 6)']),
    ('subfolderInclude', [], 1,
     ['lib/base/sub/bits.h:1: lib/base (floor 1) includes lib/side/side.h of lib/side (floor 2), '
      'a higher floor']),
    ('subfolderWithCmake', [], 1,
     ['lib/base/sub/CMakeLists.txt:1: lib/base/sub has no floor in docs/architecture.md']),
]

FAULT_LINE = re.compile(r'^(  )?[^ :][^:]*:[0-9]+: \S')


def run_check(case, extra):
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, 'tree')
        shutil.copytree(os.path.join(TESTDATA, 'good'), tree)
        if case != 'good':
            shutil.copytree(os.path.join(TESTDATA, case), tree, dirs_exist_ok=True)
        args = [a.replace('TREE', tree) for a in extra]
        return subprocess.run([sys.executable, SCRIPT, '--root', tree] + args,
                              capture_output=True, text=True, timeout=60)


class LayerCheckTest(unittest.TestCase):
    def test_cases(self):
        for case, extra, status, expected in CASES:
            with self.subTest(case=case):
                r = run_check(case, extra)
                self.assertEqual(r.stderr, '')
                self.assertEqual(r.returncode, status, r.stdout)
                lines = r.stdout.splitlines()
                for text in expected:
                    self.assertTrue(any(text in line for line in lines),
                                    'missing %r in:\n%s' % (text, r.stdout))
                if status == 0:
                    self.assertEqual(len(lines), 1, r.stdout)
                else:
                    # Every fault is path:line: message, so editors can jump to it.
                    self.assertRegex(lines[-1], r'^layerCheck: [0-9]+ faults?$')
                    for line in lines[:-1]:
                        self.assertRegex(line, FAULT_LINE)

    def test_every_case_has_its_files(self):
        planted = set(os.listdir(TESTDATA))
        self.assertEqual(planted, set(c[0] for c in CASES))

    def test_missing_doc_fails(self):
        r = run_check('good', ['--doc', 'TREE/docs/none.md'])
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('cannot read the floors table', r.stdout)


if __name__ == '__main__':
    unittest.main()
