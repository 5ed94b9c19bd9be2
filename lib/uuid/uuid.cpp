// UUIDs. The host UUID comes from the system-information structure of the
// legacy SMBIOS table when the firmware gives a real one (not sixteen equal
// bytes), else from the host id; location and random UUIDs are SHA-1 digests
// over the host UUID and what makes them unique, stamped with their kind.
#include "lib/uuid/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/misc/panic.h"
#include "lib/misc/random.h"
#include "lib/smbios/smbiosTable.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"
#include "lib/uuid/uuidInt.h"

// The scan takes in the last 16-byte paragraph as well: 0xFFFF0 + 16 - 0xF0000 = 0x10000 bytes, or
// 64 KiB.
#define UUID_SCAN_START 0xF0000
#define UUID_SCAN_END 0xFFFF0
#define UUID_LEGACY_ENTRY_LENGTH 15

// Guards the two variables below, which are read and written only with it held.
static std::mutex uuidHostMutex;
static Bool uuidHostKnown = FALSE;
static std::string uuidHostText;

void UUIDInt_ResetHostUUID(void) {
  std::lock_guard<std::mutex> lock(uuidHostMutex);
  uuidHostKnown = FALSE;
  uuidHostText.clear();
}

// The firmware's UUID in spaced form, or "" when there is none.
static std::string UUIDReadFirmware(void) {
  std::vector<uint8> low;
  Bool opened;
  if (!SMBIOS_ReadMemory(UUID_SCAN_START, UUID_SCAN_END + 16 - UUID_SCAN_START, &low, &opened)) {
    return "";
  }
  for (size_t off = 0; off + 16 <= low.size(); off += 16) {
    const uint8 *p = &low[off];
    // Entry points are looked for on 16-byte boundaries only. A matching anchor with a bad
    // checksum is passed over and the scan goes on, but the first good entry decides the result,
    // even if its table then turns out unusable.
    if (memcmp(p, "_DMI_", 5) != 0 || !SMBIOS_Checksum(p, UUID_LEGACY_ENTRY_LENGTH)) {
      continue;
    }
    // The fields are little-endian and put together byte by byte, whatever the host's order or
    // alignment: 00 80 0e 00 at offset 8 gives the address 0xE8000.
    uint32 length = (uint32)p[6] | (uint32)p[7] << 8;
    uint32 address = (uint32)p[8] | (uint32)p[9] << 8 | (uint32)p[10] << 16 | (uint32)p[11] << 24;
    uint32 count = (uint32)p[12] | (uint32)p[13] << 8;
    std::vector<uint8> table;
    if (length == 0 || !SMBIOS_ReadMemory(address, length, &table, &opened)) {
      return "";
    }
    std::string found;
    size_t pos = 0;
    SMBIOSStructure s;
    for (uint32 i = 0; i < count; i++) {
      if (!SMBIOS_NextStructure(table, pos, &s)) {
        return "";
      }
      // The UUID takes 16 bytes from offset 8, so a structure shorter than 24 does not hold one.
      // Once found is set, later system structures are ignored; one with sixteen equal bytes
      // leaves it empty, and the next still gets its chance.
      if (s.type == SMBIOS_TYPE_SYSTEM && s.length >= 24 && found.empty()) {
        const uint8 *id = &table[s.offset + 8];
        Bool allSame = TRUE;
        for (int b = 1; b < UUID_SIZE; b++) {
          allSame = allSame && id[b] == id[0];
        }
        if (!allSame) {
          char *text = UUID_ToText(id);
          found = text;
          free(text);
        }
      }
      pos = s.next;
    }
    // A table that does not end with its last structure cannot be trusted.
    return pos == table.size() ? found : std::string();
  }
  return "";
}

// The lock is held through the firmware read, so concurrent first callers wait and get the same
// text. Whatever comes out is kept, the host id fallback included; a later change of the
// preference has no effect until UUIDInt_ResetHostUUID is called. Each caller gets its own copy.
char *UUID_GetHostUUID(void) {
  std::lock_guard<std::mutex> lock(uuidHostMutex);
  if (!uuidHostKnown) {
    std::string text;
    if (Preference_GetBool(TRUE, "uuid.getHostUuid")) {
      text = UUIDReadFirmware();
    }
    if (text.empty()) {
      char id[16];
      // The cast to 32 bits comes first because gethostid returns a signed long: a negative id
      // would otherwise widen to sixteen hex digits, more than id can hold.
      snprintf(id, sizeof id, "%08lx", (unsigned long)(uint32)gethostid());
      text = id;
    }
    // At most 47 characters are kept, just the length of a full spaced UUID.
    uuidHostText = text.substr(0, UUID_MAXLEN - 1);
    uuidHostKnown = TRUE;
  }
  return Util_SafeStrdup(uuidHostText.c_str());
}

// The first 16 bytes of the SHA-1 digest over the pieces, in order.
static void UUIDDigest(const std::vector<std::pair<const void *, size_t>> &pieces,
                       uint8 uuid[UUID_SIZE]) {
  SHA1Context ctx;
  SHA1_Init(&ctx);
  for (const auto &piece : pieces) {
    SHA1_Update(&ctx, piece.first, piece.second);
  }
  uint8 digest[20];
  SHA1_Final(digest, &ctx);
  memcpy(uuid, digest, UUID_SIZE);
  Crypto_Wipe(digest, sizeof digest);
}

// Hashes the host UUID text followed by the path, with no clock or random input, so equal inputs
// give equal results. The path must not be NULL, since it reaches strlen when there is no
// canonical form. The caller frees the returned text.
char *UUID_MakeLocation(const char *path, Bool canonicalise) {
  char *canonical = NULL;
  if (canonicalise) {
    canonical = Util_GetCanonicalPath(path);
    if (canonical == NULL) {
      Log("UUID: couldn't get canonical path\n");
    }
  }
  // Points either into canonical or at the caller's string, so canonical is freed only at the end.
  const char *used = canonical != NULL ? canonical : path;
  char *host = UUID_GetHostUUID();
  std::string hostText = host != NULL ? host : "";
  free(host);
  uint8 uuid[UUID_SIZE];
  UUIDDigest({{hostText.data(), hostText.size()}, {used, strlen(used)}}, uuid);
  if (canonical != NULL) {
    Log("UUID: canonical path is %s\n", canonical);
  }
  // Stamping follows the digest because it overwrites the first two bytes; the other fourteen
  // still come from the hash.
  UUID_SetKind(uuid, UUID_KIND_LOCATION);
  char *text = UUID_ToText(uuid);
  Log("UUID: location-UUID is %s\n", text);
  free(canonical);
  return text;
}

// The digest of the host UUID, the wall clock and fresh random bytes.
static void UUIDRandom(uint8 uuid[UUID_SIZE]) {
  uint8 random[16];
  if (!Random_Crypto(sizeof random, random)) {
    NOT_IMPLEMENTED(); // the kernel's random source is always there
  }
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  char *host = UUID_GetHostUUID();
  std::string hostText = host != NULL ? host : "";
  free(host);
  // The pieces are raw bytes hashed in this order. The random ones alone make two calls differ,
  // even within the same clock reading.
  UUIDDigest({{hostText.data(), hostText.size()}, {&now, sizeof now}, {random, sizeof random}},
             uuid);
  Util_Zero(random, sizeof random);
}

char *UUID_CreateRandom(void) {
  uint8 uuid[UUID_SIZE];
  UUIDRandom(uuid);
  UUID_SetKind(uuid, UUID_KIND_RANDOM);
  return UUID_ToText(uuid);
}

char *UUID_CreateRandomTyped(uint8 type) {
  uint8 uuid[UUID_SIZE];
  UUIDRandom(uuid);
  UUID_SetKind(uuid, UUID_KIND_TYPED_RANDOM);
  // UUID_SetKind writes only byte 0 for this kind, and the type then replaces a digest byte: type
  // 0x42 gives a text that begins "50 42".
  uuid[1] = type;
  return UUID_ToText(uuid);
}

// The output array is written only after all sixteen values have passed, so a refused text leaves
// it as it was.
Bool UUID_FromText(uint8 uuid[UUID_SIZE], const char *text) {
  if (text == NULL) {
    return FALSE;
  }
  // Read into 64-bit words: a value too wide for 32 bits would otherwise come
  // back cut to its low bits (100000005 as 05) instead of being refused.
  unsigned long v[UUID_SIZE];
  // The conversions take one digit or two and either case, and skip blanks, but the "-" has to
  // follow the eighth value directly. A space there stops the scan at 8 of 16.
  if (sscanf(text, "%lx %lx %lx %lx %lx %lx %lx %lx-%lx %lx %lx %lx %lx %lx %lx %lx", &v[0], &v[1],
             &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
             &v[14], &v[15]) != UUID_SIZE) {
    return FALSE;
  }
  for (unsigned long x : v) {
    if (x > 0xff) {
      return FALSE;
    }
  }
  for (int i = 0; i < UUID_SIZE; i++) {
    uuid[i] = (uint8)v[i];
  }
  return TRUE;
}

char *UUID_ToText(const uint8 u[UUID_SIZE]) {
  // Sixteen pairs and fifteen separators make 47 characters, and the NUL fills the 48th.
  char text[UUID_MAXLEN];
  snprintf(text, sizeof text,
           "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x", u[0],
           u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
           u[15]);
  return Util_SafeStrdup(text);
}

char *UUID_ToPackedText(const char *text, char *buf, size_t size) {
  uint8 u[UUID_SIZE];
  // 32 digits, four dashes and the NUL need 37 bytes. Going through UUID_FromText also normalises
  // the input, so "0" comes out as "00".
  if (!UUID_FromText(u, text) || buf == NULL || size < 37) {
    return NULL;
  }
  snprintf(buf, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
           u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
           u[15]);
  return buf;
}

void UUID_SetKind(uint8 uuid[UUID_SIZE], UUIDKind kind) {
  switch (kind) {
  case UUID_KIND_LOCATION:
    uuid[0] = 'V';
    uuid[1] = 'M';
    break;
  case UUID_KIND_RANDOM:
    // Only the first byte is given up here; the second keeps its digest value, and UUID_IsKind
    // accordingly tests one byte for this kind and two for a location.
    uuid[0] = 'R';
    break;
  case UUID_KIND_TYPED_RANDOM:
    uuid[0] = 'P';
    break;
  default:
    NOT_REACHED();
  }
}

Bool UUID_IsKind(const uint8 uuid[UUID_SIZE], UUIDKind kind) {
  switch (kind) {
  case UUID_KIND_LOCATION:
    return uuid[0] == 'V' && uuid[1] == 'M';
  case UUID_KIND_RANDOM:
    return uuid[0] == 'R';
  case UUID_KIND_TYPED_RANDOM:
    return uuid[0] == 'P';
  default:
    NOT_REACHED();
  }
}

// Both bytes have to match, so a plain random UUID whose second byte happens to equal type is
// still refused.
Bool UUID_IsTypedRandom(const uint8 uuid[UUID_SIZE], uint8 type) {
  return uuid[0] == 'P' && uuid[1] == type;
}
