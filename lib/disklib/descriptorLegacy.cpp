// The legacy "#vm|" descriptor form, in its plain-disk variant (files named by
// start sector and size) and its raw-device variant (ranges of one device, the
// holes between them inaccessible): its probe, its reader and its writer, which
// only ever changes the version lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/diskgeo/geometry.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/descriptorInt.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/rawDevice.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"
#include "lib/user/log.h"

namespace {

// Turns legacy descriptor text into the extent list and ddb entries of a DiskDescriptor, and puts
// changed version numbers back into that text. DescriptorParseLegacy has LegacyParse read the file
// twice, first to settle the variant, then to send each line to the ddb or to LegacyExtentLine,
// and opens extents only once the whole text has parsed. LegacyState carries the next free sector
// from line to line, so extent lines must stand in disk order. The writer works from the file's
// own lines and the ddb, not from the extent list, while the probe looks at the first lines alone.
const uint32 LEGACY_PROBE_LINES = 22;
// Checked for the plain variant alone, before an extent is added: the 10000th still fits, the next
// one fails.
const uint32 LEGACY_MAX_EXTENTS = 10000;
const size_t LEGACY_MAX_PATH = 4096;
const size_t LEGACY_MAX_DEVICE_NAME = 64;

// NULL means that DeviceFacts_Get answers for the device.
DescriptorDeviceFactsFunc deviceFactsFunc = NULL;

// What one line leaves for the next. position is the first sector no extent covers yet: a plain
// extent must start exactly there, a raw range there or later. device stays empty until a DEVICE
// line has been accepted.
struct LegacyState {
  Bool raw;
  std::string device;
  uint64 deviceCapacity = 0;
  uint64 position = 0;
  Bool haveDriveType = FALSE;
};

Bool LegacyScan(const std::string &line, const char *fmt, int *value) {
  return sscanf(line.c_str(), fmt, value) == 1;
}

// Reads one extent line by moving i over it: the permission word, then a file name in the plain
// variant only, then two numbers. In the plain variant these are start and size, in the raw one
// the first and last sector of a range. The precise cause of a malformed line goes to the log,
// while *reason gets a general text.
DiskLibError LegacyExtentLine(DiskDescriptor *desc, LegacyState *st, const std::string &line,
                              const char **reason) {
  const char *why = NULL;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) {
    i++;
  }
  size_t ws = i;
  while (i < line.size() && !IsBlank(line[i])) {
    i++;
  }
  std::string perm = line.substr(ws, i - ws);
  while (i < line.size() && IsBlank(line[i])) {
    i++;
  }
  std::string file;
  if (i >= line.size()) {
    why = "Perm Line Error";
  } else if (!st->raw) {
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) {
        why = "FileName error";
      } else {
        file = line.substr(i + 1, close - i - 1);
        i = close + 1;
      }
    } else {
      size_t s = i;
      while (i < line.size() && !IsBlank(line[i])) {
        i++;
      }
      file = line.substr(s, i - s);
    }
    if (why == NULL && file.size() > LEGACY_MAX_PATH) {
      why = "MaxPath error";
    }
    // The two numbers must still follow, so a line that ends with its file name is refused here.
    if (why == NULL && i >= line.size()) {
      why = "FileName error";
    }
  }
  long long first = 0;
  long long second = 0;
  if (why == NULL && sscanf(line.c_str() + i, "%lld %lld", &first, &second) != 2) {
    // A line with only one number is malformed: its second number is undefined.
    why = "FirstSecond error";
  }
  uint32 access = 0;
  if (why == NULL) {
    if (perm == "RDONLY") {
      access = DISKLIB_ACCESS_RDONLY;
    } else if (perm == "ACCESS") {
      // By prefix, so longer words that begin with NO_ACCESS pass too; the plain variant has no
      // such permission.
      access = DISKLIB_ACCESS_RW;
    } else if (st->raw && strncmp(perm.c_str(), "NO_ACCESS", 9) == 0) {
      access = DISKLIB_ACCESS_NOACCESS;
    } else {
      why = "Unknown permStr.";
    }
  }
  if (why != NULL) {
    Log(DSCPTR_LOG " Failed to parse descriptor line in legacy %s:%s\n", st->raw ? "raw" : "plain",
        why);
    *reason = "Wrong format in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  // Negative numbers must go before the casts to uint64 below, which would turn them into huge
  // sectors.
  if (first < 0 || second < 0) {
    *reason = "Bad format in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  if (!st->raw) {
    // Plain extents leave no holes and never overlap: after one of 1000 sectors, the next line has
    // to start at 1000.
    if (second == 0 || (uint64)first != st->position) {
      *reason = "Bad format in descriptor line.";
      return DISKLIBERR_INVALIDDISK;
    }
    if (desc->numExtents >= LEGACY_MAX_EXTENTS) {
      *reason = "Too many extents.";
      return DISKLIBERR_INVALIDDISK;
    }
    // Each plain file is used from its own offset 0, wherever its extent lies on the disk.
    std::string spec = "\"" + file + "\" 0 ";
    DescAddExtent(desc, EXTENT_TYPE_FLAT, access, (uint64)second, spec.c_str());
    st->position += (uint64)second;
    return DISKLIBERR_SUCCESS;
  }
  // A range is cut out of the device, so the DEVICE line has to come before the first range.
  if (st->device.empty()) {
    *reason = "Device not found.";
    return DISKLIBERR_INVALIDDISK;
  }
  if ((uint64)first < st->position) {
    *reason = "Bad offset in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  if (second < first) {
    *reason = "Bad format in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  // Sectors skipped since the last range become an extent of their own without access, so that the
  // extent list stays contiguous. With position 63 and a range 100 to 199, the gap starts at 63
  // and has 37 sectors.
  if ((uint64)first > st->position) {
    std::string gap = "\"" + st->device + "\" " + std::to_string(st->position) + " ";
    DescAddExtent(desc, EXTENT_TYPE_FLAT, DISKLIB_ACCESS_NOACCESS, (uint64)first - st->position,
                  gap.c_str());
  }
  std::string spec = "\"" + st->device + "\" " + std::to_string((uint64)first) + " ";
  // The last sector belongs to the range, hence the + 1: 100 to 199 gives 100 sectors and moves
  // position to 200.
  DescAddExtent(desc, EXTENT_TYPE_FLAT, access, (uint64)(second - first + 1), spec.c_str());
  st->position = (uint64)second + 1;
  return DISKLIBERR_SUCCESS;
}

// Fills the ddb and the extents from the file. On failure *reason names the cause, and desc may
// already hold what the earlier lines gave.
DiskLibError LegacyParse(DiskDescriptor *desc, const char **reason) {
  FILE *f = fopen(desc->fileName, "r");
  if (f == NULL) {
    *reason = "Couldn't open file";
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
  }
  LegacyState st;
  // The variant: a DEVICE line marks a raw-device descriptor.
  st.raw = FALSE;
  {
    char *text = NULL;
    size_t length = 0;
    // This pass covers the whole file because the variant decides how even the lines ahead of
    // DEVICE are read.
    while (TextLine_Read(f, &text, 0, &length) == TEXTLINE_LINE) {
      if (strncmp(text, "DEVICE", 6) == 0) {
        st.raw = TRUE;
      }
      free(text);
    }
    if (fseeko(f, 0, SEEK_SET) != 0) {
      fclose(f);
      *reason = "Couldn't seek";
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
    }
  }
  DiskLibError err = DISKLIBERR_SUCCESS;
  char *text = NULL;
  size_t length = 0;
  while (DISKLIB_SUCCEEDED(err) && TextLine_Read(f, &text, 0, &length) == TEXTLINE_LINE) {
    std::string line(text, strnlen(text, length));
    free(text);
    int v = 0;
    char word[260];
    if (LegacyScan(line, "#vm|VERSION %d", &v)) {
      DDB_SetFormat(desc->ddb, "virtualHWVersion", "%d", v);
    } else if (LegacyScan(line, "#vm|TOOLSVERSION %d", &v)) {
      DDB_SetFormat(desc->ddb, "toolsVersion", "%d", v);
    } else if (!st.raw &&
               (LegacyScan(line, "#vm|CAPACITY %d", &v) || LegacyScan(line, "CAPACITY %d", &v))) {
      // The capacity is only checked, not stored; the size of the disk comes from its extents.
      if (v == 0) {
        *reason = "Capacity of 0 sectors.";
        err = DISKLIBERR_INVALIDDISK;
      }
    } else if (!st.raw && LegacyScan(line, "CYLINDERS %d", &v)) {
      DDB_SetFormat(desc->ddb, "geometry.cylinders", "%d", v);
    } else if (!st.raw && LegacyScan(line, "HEADS %d", &v)) {
      DDB_SetFormat(desc->ddb, "geometry.heads", "%d", v);
    } else if (!st.raw && LegacyScan(line, "SECTORS %d", &v)) {
      DDB_SetFormat(desc->ddb, "geometry.sectors", "%d", v);
    } else if (!st.raw && sscanf(line.c_str(), "DRIVETYPE %16s", word) == 1) {
      // Every drive type but scsi, in any letter case, counts as ide.
      DDB_Set(desc->ddb, "adapterType", strcasecmp(word, "scsi") == 0 ? "buslogic" : "ide");
      st.haveDriveType = TRUE;
    } else if (line.empty() || line[0] == '#') {
      // Tested after the "#vm|" lines, which also begin with '#' and would otherwise be skipped as
      // comments.
      continue;
    } else if (st.raw && sscanf(line.c_str(), "DEVICE %256s", word) == 1) {
      // The scan takes up to 256 characters, so a name beyond the limit of 64 is seen and refused
      // instead of being cut to fit.
      if (strlen(word) > LEGACY_MAX_DEVICE_NAME) {
        *reason = "Extent name too long.";
        err = DISKLIBERR_INVALIDDISK;
        break;
      }
      DiskGeometry phys = {};
      DiskGeometry bios = {};
      Bool ide = FALSE;
      DescriptorDeviceFactsFunc facts = deviceFactsFunc != NULL ? deviceFactsFunc : DeviceFacts_Get;
      if (DISKLIB_FAILED(facts(word, &st.deviceCapacity, &phys, &bios, &ide))) {
        *reason = "Couldn't get Device Facts";
        err = DISKLIBERR_INVALIDDISK;
        break;
      }
      st.device = word;
      DDB_SetFormat(desc->ddb, "geometry.cylinders", "%u", phys.cylinders);
      DDB_SetFormat(desc->ddb, "geometry.heads", "%u", phys.heads);
      DDB_SetFormat(desc->ddb, "geometry.sectors", "%u", phys.sectors);
      DDB_SetFormat(desc->ddb, "geometry.biosCylinders", "%u", bios.cylinders);
      DDB_SetFormat(desc->ddb, "geometry.biosHeads", "%u", bios.heads);
      DDB_SetFormat(desc->ddb, "geometry.biosSectors", "%u", bios.sectors);
      DDB_Set(desc->ddb, "adapterType", ide ? "ide" : "buslogic");
    } else {
      // Whatever no rule above has claimed must be an extent line, so an unknown keyword ends the
      // parse with an error.
      err = LegacyExtentLine(desc, &st, line, reason);
    }
  }
  fclose(f);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  if (!st.raw && !st.haveDriveType) {
    *reason = "No driveType.";
    return DISKLIBERR_INVALIDDISK;
  }
  // The rest of the device behind the last range is closed off as well: with a capacity of 1000
  // and position 200, the last extent has 800 sectors without access.
  if (st.raw && !st.device.empty() && st.position < st.deviceCapacity) {
    std::string gap = "\"" + st.device + "\" " + std::to_string(st.position) + " ";
    DescAddExtent(desc, EXTENT_TYPE_FLAT, DISKLIB_ACCESS_NOACCESS, st.deviceCapacity - st.position,
                  gap.c_str());
  }
  if (desc->numExtents == 0) {
    *reason = "No extent.";
    return DISKLIBERR_INVALIDDISK;
  }
  // No line read above carries a content ID or a parent, so both get fixed values.
  desc->cid = 0;
  desc->parentCID = DISKLIB_NO_PARENT_CID;
  desc->createType = st.raw ? DISKLIB_CREATETYPE_LEGACYSAFERAW : DISKLIB_CREATETYPE_LEGACYPLAIN;
  return DISKLIBERR_SUCCESS;
}

} // namespace

DiskLibError DescriptorParseLegacy(DiskDescriptor *desc, uint32 openFlags,
                                   KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                   ExtentNode **nodes, DataKey **dataKey) {
  const char *reason = NULL;
  DiskLibError err = LegacyParse(desc, &reason);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG " Failed to parse in legacy mode : %s\n", reason != NULL ? reason : "");
    return err;
  }
  return DescriptorFinishOpen(desc, openFlags, keyArg, keySet, nodes, dataKey);
}

// Copies all lines but the two version lines, then appends these from the ddb. They may move to
// the end of the file, which the reader accepts, as it takes them at any place. A version missing
// from the ddb loses its line.
DiskLibError DescriptorWriteLegacy(DiskDescriptor *desc) {
  FILE *f = fopen(desc->fileName, "r");
  if (f == NULL) {
    int e = errno;
    Log(DSCPTR_LOG " Couldn't open descriptor file.\n");
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  std::string out;
  char *text = NULL;
  size_t length = 0;
  while (TextLine_Read(f, &text, 0, &length) == TEXTLINE_LINE) {
    int v;
    if (!(sscanf(text, "#vm|VERSION %d", &v) == 1 ||
          sscanf(text, "#vm|TOOLSVERSION %d", &v) == 1)) {
      out.append(text, length);
      out += "\n";
    }
    free(text);
  }
  fclose(f);
  char *hw = DDB_Get(desc->ddb, "virtualHWVersion");
  char *tools = DDB_Get(desc->ddb, "toolsVersion");
  if (hw != NULL) {
    out += std::string("#vm|VERSION ") + hw + "\n";
  }
  if (tools != NULL) {
    out += std::string("#vm|TOOLSVERSION ") + tools + "\n";
  }
  free(hw);
  free(tools);
  // The old file has been read to its end and closed by now, and the new text is complete in
  // memory.
  int e = File_ReplaceContents(desc->fileName, out.data(), out.size(), 0600);
  if (e != 0) {
    Log(DSCPTR_LOG " Couldn't write descriptor file: %d.\n", e);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  return DISKLIBERR_SUCCESS;
}

void Descriptor_SetDeviceFactsFunc(DescriptorDeviceFactsFunc func) {
  deviceFactsFunc = func;
}

// TRUE when the first 22 lines hold a DEVICE or a DRIVETYPE line but not both, the mark of one
// variant or the other. A file that can't be opened is reported as not legacy.
Bool Descriptor_IsLegacy(const char *fileName) {
  FILE *f = fopen(fileName, "r");
  if (f == NULL) {
    return FALSE;
  }
  Bool device = FALSE;
  Bool driveType = FALSE;
  for (uint32 i = 0; i < LEGACY_PROBE_LINES; i++) {
    char *text = NULL;
    if (TextLine_Read(f, &text, PROBE_LINE_MAX, NULL) != TEXTLINE_LINE) {
      break;
    }
    device |= strncmp(text, "DEVICE", 6) == 0;
    driveType |= strncmp(text, "DRIVETYPE", 9) == 0;
    free(text);
  }
  fclose(f);
  return device != driveType;
}
