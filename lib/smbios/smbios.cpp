// SMBIOS: the entry point in the 64 KB below 1 MB, then the structure table it
// points at. Everything read from the firmware is bounds-checked: a table that
// does not add up gives no answer, never a read outside it.
#include "lib/smbios/smbios.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/smbios/smbiosInt.h"
#include "lib/user/log.h"

#define SMBIOS_SCAN_START 0xF0000
#define SMBIOS_SCAN_LENGTH 0x10000
#define SMBIOS_ENTRY_MIN 30

static std::string smbiosMemoryPath = SMBIOS_MEMORY_PATH;

// Keeps a copy, so the caller's string may go away afterwards. The path is shared by the whole
// process and applies to later reads.
void SMBIOSInt_SetMemoryPath(const char *path) {
  smbiosMemoryPath = path != NULL ? path : SMBIOS_MEMORY_PATH;
}

// The pointer is good only until the next SMBIOSInt_SetMemoryPath.
const char *SMBIOSInt_MemoryPath(void) {
  return smbiosMemoryPath.c_str();
}

// On FALSE, *opened is TRUE when the mapping failed or the image was too short, and *out is left
// as it was.
Bool SMBIOS_ReadMemory(uint64 address, size_t length, std::vector<uint8> *out, Bool *opened) {
  *opened = FALSE;
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  if (FileIO_Open(&fd, smbiosMemoryPath.c_str(), AccessRead | AccessPrivileged, OpenExisting) !=
      FILEIO_SUCCESS) {
    return FALSE;
  }
  *opened = TRUE;
  uint64 page = (uint64)sysconf(_SC_PAGESIZE);
  // mmap takes only page-aligned offsets, so the mapping starts at the page holding address and
  // grows by the difference: with 4096-byte pages, 32 bytes at 0xE0010 map 48 bytes from 0xE0000.
  uint64 start = address / page * page;
  size_t mapLength = (size_t)(address - start) + length;
  void *map = mmap(NULL, mapLength, PROT_READ, MAP_SHARED, fd.fd, (off_t)start);
  if (map == MAP_FAILED) {
    FileIO_Close(&fd);
    return FALSE;
  }
  // A memory image shorter than asked for would fault past its end.
  struct stat st;
  Bool ok = TRUE;
  // Only a regular file has a size to compare with. An image of exactly 1 MB passes for the entry
  // point scan, as 0xF0000 + 0x10000 is 0x100000.
  if (fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64)st.st_size < address + length) {
    ok = FALSE;
  } else {
    const uint8 *p = static_cast<const uint8 *>(map) + (address - start);
    out->assign(p, p + length);
  }
  munmap(map, mapLength);
  FileIO_Close(&fd);
  return ok;
}

Bool SMBIOS_Checksum(const uint8 *p, size_t len) {
  uint8 sum = 0;
  for (size_t i = 0; i < len; i++) {
    sum = (uint8)(sum + p[i]);
  }
  return sum == 0;
}

// s->next is set only on TRUE; after FALSE the other fields may already have been overwritten.
Bool SMBIOS_NextStructure(const std::vector<uint8> &table, size_t offset, SMBIOSStructure *s) {
  // Also the normal end of a walk, when offset has reached the table's size.
  if (offset + 4 > table.size()) {
    return FALSE;
  }
  s->offset = offset;
  s->type = table[offset];
  s->length = table[offset + 1];
  size_t strings = offset + s->length;
  // The length byte counts the 4-byte header, so a smaller value is malformed.
  if (s->length < 4 || strings > table.size()) {
    return FALSE;
  }
  // The string set ends with an extra NUL (two NULs when there are none).
  size_t p = strings;
  // With a length of 4 at offset 0 and the string "BIOS", the text fills bytes 4 to 7, the NULs
  // are found at 8 and 9, and next is 10.
  for (;;) {
    if (p + 1 >= table.size()) {
      return FALSE;
    }
    if (table[p] == 0 && table[p + 1] == 0) {
      break;
    }
    p++;
  }
  s->next = p + 2;
  return TRUE;
}

// Strings lie back to back and are counted from 1: in "A", "B", number 2 skips "A", and number 3
// meets the empty string that ends the set. *value is changed only on TRUE.
Bool SMBIOS_GetString(const std::vector<uint8> &table, const SMBIOSStructure &s, uint8 n,
                      std::string *value) {
  if (n == 0) {
    return FALSE;
  }
  size_t p = s.offset + s.length;
  for (uint8 i = 1;; i++) {
    size_t end = p;
    while (end < table.size() && table[end] != 0) {
      end++;
    }
    if (end >= table.size() || end == p) {
      return FALSE; // runs to the end of the table, or the set ended first
    }
    if (i == n) {
      value->assign(reinterpret_cast<const char *>(&table[p]), end - p);
      return TRUE;
    }
    p = end + 1;
  }
}

SMBIOSSystemInfo *SMBIOS_GetSystemInfo(void) {
  std::vector<uint8> low;
  Bool opened;
  if (!SMBIOS_ReadMemory(SMBIOS_SCAN_START, SMBIOS_SCAN_LENGTH, &low, &opened)) {
    Log(opened ? "SMBIOS: can't mmap /dev/mem\n" : "SMBIOS: can't open /dev/mem\n");
    return NULL;
  }
  uint32 tableLength = 0, tableAddress = 0;
  Bool found = FALSE;
  // Every byte offset is tried, and a candidate that fails a check is passed over, not taken as
  // the end of the search.
  for (size_t off = 0; off + SMBIOS_ENTRY_MIN <= low.size() && !found; off++) {
    const uint8 *p = &low[off];
    if (memcmp(p, "_SM_", 4) != 0) {
      continue;
    }
    uint8 entryLength = p[5];
    // The signature alone could be chance, so the whole entry and the 15-byte "_DMI_" part at
    // offset 16 must each add up.
    if (entryLength < SMBIOS_ENTRY_MIN || off + entryLength > low.size() ||
        !SMBIOS_Checksum(p, entryLength) || memcmp(p + 16, "_DMI_", 5) != 0 ||
        !SMBIOS_Checksum(p + 16, 15)) {
      continue;
    }
    // Both fields are little-endian: bytes 0x34, 0x12 give 0x1234.
    tableLength = (uint32)p[22] | (uint32)p[23] << 8;
    tableAddress = (uint32)p[24] | (uint32)p[25] << 8 | (uint32)p[26] << 16 | (uint32)p[27] << 24;
    found = TRUE;
  }
  if (!found) {
    Warning("SMBIOS: can't find host SMBIOS entry point.\n");
    return NULL;
  }
  std::vector<uint8> table;
  if (tableLength == 0 || !SMBIOS_ReadMemory(tableAddress, tableLength, &table, &opened)) {
    Log(opened ? "SMBIOS: can't mmap /dev/mem\n" : "SMBIOS: can't open /dev/mem\n");
    return NULL;
  }
  SMBIOSStructure s;
  // The first system structure wins; a malformed one before it ends the walk and gives NULL.
  for (size_t off = 0; SMBIOS_NextStructure(table, off, &s); off = s.next) {
    if (s.type != SMBIOS_TYPE_SYSTEM) {
      continue;
    }
    std::string manufacturer = "Unknown", product = "Unknown";
    // A short structure has no such byte: the one at that offset would belong to its strings. A
    // failed lookup keeps "Unknown".
    if (s.length > 4) {
      SMBIOS_GetString(table, s, table[s.offset + 4], &manufacturer);
    }
    if (s.length > 5) {
      SMBIOS_GetString(table, s, table[s.offset + 5], &product);
    }
    SMBIOSSystemInfo *info =
        static_cast<SMBIOSSystemInfo *>(Util_SafeCalloc(1, sizeof(SMBIOSSystemInfo)));
    info->manufacturer = Util_SafeStrdup(manufacturer.c_str());
    info->product = Util_SafeStrdup(product.c_str());
    return info;
  }
  return NULL;
}

void SMBIOS_FreeSystemInfo(SMBIOSSystemInfo *info) {
  if (info != NULL) {
    free(info->manufacturer);
    free(info->product);
    free(info);
  }
}
