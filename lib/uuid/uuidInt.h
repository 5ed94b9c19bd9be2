// Seam of the UUID module for its tests: forget the cached host UUID (after
// pointing the SMBIOS reader at another memory image).
#pragma once

void UUIDInt_ResetHostUUID(void);
