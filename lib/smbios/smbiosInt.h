// The seam through which tests hand the SMBIOS reader a memory image instead
// of "/dev/mem".
#pragma once

#include "lib/smbios/smbiosTable.h"

// The file physical memory is read from; NULL restores "/dev/mem".
void SMBIOSInt_SetMemoryPath(const char *path);
const char *SMBIOSInt_MemoryPath(void);
