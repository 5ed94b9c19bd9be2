// Keys of encrypted VMs as host services handle them: the crypto parameters of
// a new disk of a protected VM, the key of one disk of a managed VM, the prompt
// callback of every key-locator context host services make, and each VM's key
// cache kept in its node so that a later context opens the VM's keys without
// asking again.
//
// Keys and lists handed out are the caller's (CryptoKey_Release,
// KeySafeUserKeyList_Destroy). Key texts and the cache's text never reach the
// log, and are wiped before they are freed.
#pragma once

#include "lib/keyLocator/keyLocator.h"
#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct DiskLibCryptoParams;
struct KeySafeUserKeyList;
struct VMHSVMRecord;

// From "rux/cfgState/val/cryptoState" of the VM: whether it is encrypted and
// protected at all, and for a protected VM new disk parameters with a fresh data
// key and its list. -7 without memory, -1 when no data key can be made.
VmdbResult VMHSGetVMCryptoParams(VmdbCtx *ctx, const char *vmNode, Bool *encrypted,
                                 Bool *isProtected, DiskLibCryptoParams **params,
                                 CryptoKey **dataKey, KeySafeUserKeyList **userKeys);
// The key of the VM's disk at diskFile, by the disk slots of its configuration
// (controllers 0 to 3, units 0 to 15, ide before scsi). 0 when the disk was
// found (no outs set for a disk without a key); -1 without outs, for a VM
// without "cfgPath" or when no slot holds the disk; -55 when the disk path
// cannot be made absolute.
VmdbResult VMHSGetDiskKey(VmdbCtx *ctx, const char *diskFile, const char *vmNode, CryptoKey **key,
                          KeySafeUserKeyList **userKeys);
// One slot, with the configuration value node current: 0 found, -1 not here.
VmdbResult VMHSFindDiskKeyAt(VmdbCtx *ctx, const char *cfgPath, const char *fullDiskPath, Bool ide,
                             int controller, int unit, CryptoKey **key,
                             KeySafeUserKeyList **userKeys);
Bool VMHSImportDiskKey(const char *text, CryptoKey **key, KeySafeUserKeyList **userKeys);

// The prompt callback: data is the managed VM record (or NULL), whose reason
// for staying locked it sets ("passphrase", "ldap", "script", "role").
Bool VMHSKeyLocatorCallback(KeyLocatorCtx *ctx, void *data, const KeyLocatorIndirect *indirect,
                            uint8 **output, uint32 *outputSize);
// A "rawkey" locator text of the platform's obfuscation key; FALSE here.
Bool VMHSGetObfuscationKeyLocator(char **text);

// A new context with the prompt callback and the VM's cache from its node.
VmdbResult VMHSLoadKeyLocatorCache(VmdbCtx *ctx, const char *vmNode, KeyLocatorCtx **keyLoc);
// The record's cache into its node's "keyLocatorCache"; -1 when it cannot be
// exported.
VmdbResult VMHSSaveKeyLocatorCache(VmdbCtx *ctx, VMHSVMRecord *vm);
