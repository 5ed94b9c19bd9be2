// The system manufacturer and product name from the firmware's SMBIOS table,
// read from physical memory. Reading it needs access to "/dev/mem" (normally
// root only); without it there is no answer.
#pragma once

struct SMBIOSSystemInfo {
  char *manufacturer; // "Unknown" when the table does not name it
  char *product;
};

// A new record, or NULL when the table cannot be read or has no system entry.
SMBIOSSystemInfo *SMBIOS_GetSystemInfo(void);
void SMBIOS_FreeSystemInfo(SMBIOSSystemInfo *info); // NULL is fine
