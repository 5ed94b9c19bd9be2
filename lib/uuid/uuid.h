// UUIDs: the host's (from the firmware's SMBIOS table, else the C library's
// host id), location UUIDs derived from a path on this host, random ones, and
// their text forms. Strings handed back are the caller's to free.
//
// Text forms: the spaced form "56 4d 2a ... 8f-01 ..." (47 characters: sixteen
// lower-case pairs, a "-" between the eighth and the ninth) and the packed form
// of 8, 4, 4, 4 and 12 hex digits joined by "-".
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

#define UUID_SIZE 16
#define UUID_MAXLEN 48 // the spaced form and its NUL

typedef enum UUIDKind {
  UUID_KIND_LOCATION = 0,     // begins 'V' 'M'
  UUID_KIND_RANDOM = 1,       // begins 'R'
  UUID_KIND_TYPED_RANDOM = 2, // begins 'P' and the caller's type byte
} UUIDKind;

// A copy of the host UUID text, or NULL. Computed once.
char *UUID_GetHostUUID(void);
// The same path on the same host always gives the same UUID. With canonicalise
// the path is made absolute and resolved first (when that fails it is used as
// given).
char *UUID_MakeLocation(const char *path, Bool canonicalise);
char *UUID_CreateRandom(void);
char *UUID_CreateRandomTyped(uint8 type);

// Reads the spaced form; FALSE unless it holds sixteen values of at most 0xff.
Bool UUID_FromText(uint8 uuid[UUID_SIZE], const char *text);
char *UUID_ToText(const uint8 uuid[UUID_SIZE]);
// The packed form of a spaced text, written into buf; buf, or NULL when the
// text does not read or buf is too small.
char *UUID_ToPackedText(const char *text, char *buf, size_t size);

// Stamps or tests the kind bytes; an unknown kind is a programming error.
void UUID_SetKind(uint8 uuid[UUID_SIZE], UUIDKind kind);
Bool UUID_IsKind(const uint8 uuid[UUID_SIZE], UUIDKind kind);
Bool UUID_IsTypedRandom(const uint8 uuid[UUID_SIZE], uint8 type);
