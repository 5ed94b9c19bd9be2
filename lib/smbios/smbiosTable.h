// Reading SMBIOS structure tables from physical memory: the walk over a table
// that the system facts and the host UUID share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/misc/basicTypes.h"

#define SMBIOS_MEMORY_PATH "/dev/mem"
#define SMBIOS_TYPE_SYSTEM 1

// Copies length bytes of physical memory from address (mapped page-aligned).
// FALSE when the memory file cannot be opened or mapped; *opened tells which.
Bool SMBIOS_ReadMemory(uint64 address, size_t length, std::vector<uint8> *out, Bool *opened);

// One structure of a table: where its formatted part starts, how long it is,
// and where the next structure starts.
struct SMBIOSStructure {
  size_t offset;
  uint8 type;
  uint8 length;
  size_t next;
};

// The structure at offset; FALSE when its formatted part or its string set runs
// past the end of the table.
Bool SMBIOS_NextStructure(const std::vector<uint8> &table, size_t offset, SMBIOSStructure *s);
// String number n (from 1) of a structure; FALSE for 0, a missing string or one
// that runs to the end of the table.
Bool SMBIOS_GetString(const std::vector<uint8> &table, const SMBIOSStructure &s, uint8 n,
                      std::string *value);
// TRUE when the len bytes at p add up to 0 modulo 256.
Bool SMBIOS_Checksum(const uint8 *p, size_t len);
