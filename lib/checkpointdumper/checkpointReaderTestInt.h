// For tests of checkpoint files: an independent reader of the file layout,
// written apart from the C++ code and run with python3, that inflates type-62
// blocks with Python's zlib. It prints one line per header, group and item and
// writes every block's data to "<outDir>/<group>.<item>.<i>.<j>"; a layout fault
// (bad magic, a descriptor out of place, a group without its terminator, a
// missing end marker, a zlib stream that is not exactly the stored bytes) ends
// it with status 1 and a line starting "error".
#pragma once

#include <fstream>
#include <string>

#include "lib/testing/command.h"

namespace qtest {

const char kCheckpointReader[] = R"(
import struct, sys, zlib, os
data = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
def fail(msg):
    print('error ' + msg)
    sys.exit(1)
if len(data) < 12:
    fail('short header')
magic, version, count = struct.unpack_from('<III', data, 0)
if magic not in (0xBED0BED0, 0xBED2BED2, 0xBED3BED3):
    fail('magic %x' % magic)
v8 = magic != 0xBED0BED0
print('header magic=%x version=%d groups=%d' % (magic, version, count))
dsz = 80 if v8 else 72
groups = []
for g in range(count):
    off = 12 + g * dsz
    name = data[off:off + 64].split(b'\0')[0].decode()
    if v8:
        pos, size = struct.unpack_from('<QQ', data, off + 64)
    else:
        pos, size = struct.unpack_from('<II', data, off + 64)
    groups.append((name, pos, size))
    print('group %s position=%d size=%d' % (name, pos, size))
last_end = 0
for name, pos, size in groups:
    p = pos
    end = pos + size
    while True:
        tag, = struct.unpack_from('<H', data, p)
        p += 2
        if tag == 0:
            break
        typ, nidx, nlen = tag & 63, (tag >> 6) & 3, tag >> 8
        iname = data[p:p + nlen].decode()
        p += nlen
        idx = list(struct.unpack_from('<%di' % nidx, data, p))
        p += 4 * nidx
        while len(idx) < 2:
            idx.append(-1)
        i, j = idx
        if 1 <= typ <= 61:
            print('item %s %s %d %d type=%d inline=%s' % (name, iname, i, j, typ,
                  data[p:p + typ].hex()))
            p += typ
            continue
        if typ not in (62, 63):
            fail('type %d' % typ)
        if v8:
            stored, bsize, pad = struct.unpack_from('<QQH', data, p)
            p += 18
            doff = p + pad
        else:
            bsize, doff = struct.unpack_from('<II', data, p)
            stored = bsize
            p += 8
            if typ == 62:
                fail('compressed block in a version 7 file')
        raw = data[doff:doff + stored]
        if len(raw) != stored:
            fail('block %s past the end' % iname)
        if typ == 62:
            z = zlib.decompressobj()
            body = z.decompress(raw)
            if not z.eof or z.unused_data:
                fail('block %s: stream is not the stored bytes' % iname)
        else:
            body = raw
        if len(body) != bsize:
            fail('block %s: %d bytes, size %d' % (iname, len(body), bsize))
        print('item %s %s %d %d type=%d stored=%d size=%d offset=%d' % (name, iname, i, j, typ,
              stored, bsize, doff))
        open(os.path.join(out, '%s.%s.%d.%d' % (name, iname, i, j)), 'wb').write(body)
        p = doff + stored
    if p != end:
        fail('group %s ends at %d, descriptor says %d' % (name, p, end))
    last_end = max(last_end, end)
if count > 0 and data[last_end:last_end + 2] != b'\0\0':
    fail('no end marker')
print('end %d' % (last_end + 2 if count > 0 else 0))
)";

// Runs the reader over path, writing block files into outDir (which must
// exist); the reader script goes to scriptPath.
inline CommandResult ReadCheckpointIndependently(const std::string &scriptPath,
                                                 const std::string &path,
                                                 const std::string &outDir) {
  std::ofstream(scriptPath) << kCheckpointReader;
  return RunCommand("python3 " + scriptPath + " " + path + " " + outDir);
}

} // namespace qtest
