// Keys of encrypted VMs around the key-locator and key-safe libraries: disk keys
// found by the disk's slot in the configuration value, the prompt callback that
// never answers a pass phrase itself, and the per-VM key cache in the tree.
#include "lib/vmhostsvcs/vmhsKeys.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/disklib/dataKey.h"
#include "lib/file/file.h"
#include "lib/file/pathUtil.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/obfuskey/obfusKey.h"
#include "lib/user/log.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmencryptor/vmEncryptor.h"
#include "lib/vmhostsvcs/vmhsInt.h"

// A text that held a key: wiped, then freed.
static void VMHSKeysFreeSecret(char *text) {
  // Null is accepted, so callers can pass on whatever a failed call left in their pointer without
  // testing it first.
  if (text != nullptr) {
    Crypto_Wipe(text, strlen(text));
    free(text);
  }
}

// Clears its five outs before anything can fail, so a caller can release them after an early
// return. A VM that is neither encrypted nor protected is a success with null outs.
VmdbResult VMHSGetVMCryptoParams(VmdbCtx *ctx, const char *vmNode, Bool *encrypted,
                                 Bool *isProtected, DiskLibCryptoParams **params,
                                 CryptoKey **dataKey, KeySafeUserKeyList **userKeys) {
  *encrypted = FALSE;
  *isProtected = FALSE;
  *params = nullptr;
  *dataKey = nullptr;
  *userKeys = nullptr;
  // Brings the context's current path back on each return below, because the next call moves it to
  // the VM's node.
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, vmNode);
  if (ret < 0) {
    return ret;
  }
  const char *at = "rux/cfgState/val/cryptoState/";
  ret = Vmdb_IsUnset(ctx, at);
  // A negative result is an error and goes to the caller; a positive one means the value is unset.
  if (ret != VMDB_S_OK) {
    return ret < 0 ? ret : VMDB_S_OK; // no word: not protected
  }
  char word[VMDB_MAX_PATH];
  ret = Vmdb_Get(ctx, at, word, sizeof word);
  if (ret < 0) {
    return ret;
  }
  VMEncryptorCryptoState state = VMEncryptor_ParseCryptoState(word);
  *encrypted = VMEncryptor_CryptoStateHas(state, 3);
  *isProtected = VMEncryptor_CryptoStateHas(state, 2);
  if (!*encrypted && !*isProtected) {
    return VMDB_S_OK;
  }
  *params = DiskLib_CreateCryptoParams(TRUE);
  if (*params == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  // When this fails the parameters are dropped again, but the two flags keep what was read, so the
  // caller must go by the return value.
  if (VMEncryptor_CreateDataKey(dataKey, userKeys) != VMENCRYPTOR_SUCCESS) {
    DiskLib_FreeCryptoParams(*params);
    *params = nullptr;
    return VMDB_E_FAIL;
  }
  // The parameters now refer to the same list that the caller gets in userKeys, not to a second
  // one.
  DiskLib_SetCryptoParamsKeySafe(*params, *userKeys);
  return VMDB_S_OK;
}

// Either out may be null, but not both. Outs are cleared before the text is looked at, so a null
// text gives FALSE with null outs.
Bool VMHSImportDiskKey(const char *text, CryptoKey **key, KeySafeUserKeyList **userKeys) {
  if (key == nullptr && userKeys == nullptr) {
    return FALSE;
  }
  if (key != nullptr) {
    *key = nullptr;
  }
  if (userKeys != nullptr) {
    *userKeys = nullptr;
  }
  return text != nullptr && VMEncryptor_ImportKey(text, key, userKeys) == VMENCRYPTOR_SUCCESS;
}

// Checks in turn that the slot has a device, that it is present and that its file is the wanted
// one, and only then reads the key. A key that does not import also gives a negative result, which
// sends the caller on to the next slot.
VmdbResult VMHSFindDiskKeyAt(VmdbCtx *ctx, const char *cfgPath, const char *fullDiskPath, Bool ide,
                             int controller, int unit, CryptoKey **key,
                             KeySafeUserKeyList **userKeys) {
  const char *kind = ide ? "ideDev" : "scsiDev";
  char rel[VMDBVMCFG_DEVICE_PATH];
  VmdbResult ret = VmdbVmCfgFindDevice(ctx, kind, controller, unit, rel);
  if (ret < 0) {
    return ret;
  }
  // A positive result must not pass through, since VMHSGetDiskKey takes any result from 0 up as
  // found.
  if (ret != VMDB_S_OK) {
    return VMDB_E_FAIL;
  }
  char abs[VMDB_MAX_PATH];
  ret = Vmdb_GetAbsPath(ctx, rel, abs);
  if (ret < 0) {
    return ret;
  }
  // Children are appended directly from here on, so this path has to end in a slash.
  std::string elem(abs);
  Bool present = FALSE;
  if (Vmdb_GetBool(ctx, (elem + "present/").c_str(), &present) < 0 || !present) { // 1: the default
    return VMDB_E_FAIL;
  }
  std::string disk = elem + "class/" + kind + "/subclass/disk/";
  char *file = nullptr;
  if (Vmdb_AllocGet(ctx, nullptr, (disk + "file/").c_str(), &file) < 0 || file == nullptr) {
    free(file);
    return VMDB_E_FAIL;
  }
  // The configured name may be relative, so it is resolved against the configuration file and made
  // absolute before comparing. Letter case is ignored: "DISK.Qdsk" beside the configuration file
  // matches a request for disk.qdsk there.
  char *derived = Util_DeriveFileName(cfgPath, file, nullptr);
  free(file);
  char *full = derived != nullptr ? File_FullPath(derived) : nullptr;
  free(derived);
  bool same = full != nullptr && strcasecmp(full, fullDiskPath) == 0;
  free(full);
  if (!same) {
    return VMDB_E_FAIL;
  }
  char *text = nullptr;
  // The outs are not touched on this path; they are null because VMHSGetDiskKey cleared them
  // before the search.
  if (Vmdb_AllocGet(ctx, nullptr, (disk + "key/").c_str(), &text) < 0 || text == nullptr) {
    free(text);
    return VMDB_S_OK; // the disk is not encrypted
  }
  Bool ok = VMHSImportDiskKey(text, key, userKeys);
  VMHSKeysFreeSecret(text);
  return ok ? VMDB_S_OK : VMDB_E_FAIL;
}

// Makes the requested path absolute once, then tries 4 * 16 * 2 = 128 slots until one answers with
// 0 or more.
VmdbResult VMHSGetDiskKey(VmdbCtx *ctx, const char *diskFile, const char *vmNode, CryptoKey **key,
                          KeySafeUserKeyList **userKeys) {
  if (key == nullptr && userKeys == nullptr) {
    return VMDB_E_FAIL;
  }
  if (key != nullptr) {
    *key = nullptr;
  }
  if (userKeys != nullptr) {
    *userKeys = nullptr;
  }
  char *full = File_FullPath(diskFile);
  if (full == nullptr) {
    return VMDB_E_FILE_NOT_FOUND;
  }
  std::string fullDisk(full);
  free(full);
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, vmNode);
  char *cfgPath = nullptr;
  // The value is read only if the node could be made current. Otherwise cfgPath is still null, and
  // the error return below has nothing to free.
  if (ret >= 0 && (Vmdb_AllocGet(ctx, nullptr, "cfgPath/", &cfgPath) < 0 || cfgPath == nullptr)) {
    free(cfgPath);
    return VMDB_E_FAIL;
  }
  if (ret < 0) {
    return ret;
  }
  // Relies on vmNode ending in a slash.
  std::string value = std::string(vmNode) + "rux/cfgState/val/";
  ret = VMDB_E_FAIL;
  for (int controller = 0; controller < 4; controller++) {
    for (int unit = 0; unit < 16; unit++) {
      for (Bool ide : {TRUE, FALSE}) {
        // Set anew for each slot, because the device lookup is relative to it and must not depend
        // on what the previous slot left current.
        ret = Vmdb_SetCurrentPath(ctx, value.c_str());
        if (ret >= 0) {
          ret = VMHSFindDiskKeyAt(ctx, cfgPath, fullDisk.c_str(), ide, controller, unit, key,
                                  userKeys);
        }
        if (ret >= 0) {
          free(cfgPath);
          return ret;
        }
      }
    }
  }
  free(cfgPath);
  // With no match this is the result of the last slot tried, scsi 3:15.
  return ret;
}

// Wraps the key in a raw-key locator and writes that as text. The caller owns the text, which
// contains the key and so needs wiping before it is freed.
Bool VMHSGetObfuscationKeyLocator(char **text) {
  *text = nullptr;
  CryptoKey *key = nullptr;
  if (!ObfusKey_GetKey(KEYLOCATOR_ROLE_OBFUSCATION, &key)) {
    return FALSE;
  }
  KeyLocator *locator = nullptr;
  KeyLocatorError err = KeyLocator_CreateRawKey(key, &locator);
  CryptoKey_Release(key);
  if (err != KEYLOCATOR_SUCCESS) {
    return FALSE;
  }
  err = KeyLocator_ToUrl(locator, text);
  KeyLocator_Destroy(locator);
  if (err != KEYLOCATOR_SUCCESS) {
    VMHSKeysFreeSecret(*text);
    *text = nullptr;
    return FALSE;
  }
  return TRUE;
}

// A kind that needs something from outside is recorded as the locked reason; an unsupported kind
// or role is logged and leaves the reason as it was. On TRUE the output is a heap text whose size
// excludes the terminating NUL.
Bool VMHSKeyLocatorCallback(KeyLocatorCtx *, void *data, const KeyLocatorIndirect *indirect,
                            uint8 **output, uint32 *outputSize) {
  VMHSVMRecord *vm = (VMHSVMRecord *)data;
  *output = nullptr;
  *outputSize = 0;
  const char *missing = nullptr;
  Bool answered = FALSE;
  switch (indirect->type) {
  case KEYLOCATOR_TYPE_PHRASE:
    missing = "passphrase"; // the user has to be asked
    break;
  case KEYLOCATOR_TYPE_LDAP:
    missing = "ldap";
    break;
  case KEYLOCATOR_TYPE_SCRIPT:
    missing = "script";
    break;
  case KEYLOCATOR_TYPE_ROLE:
    if (indirect->u.role.role == KEYLOCATOR_ROLE_OBFUSCATION) {
      char *text = nullptr;
      if (VMHSGetObfuscationKeyLocator(&text)) {
        *output = (uint8 *)text;
        *outputSize = (uint32)strlen(text);
        answered = TRUE;
      } else {
        missing = "role";
      }
    } else {
      Log("VMHSKeyLocatorCallback: Unsupported role %d seen\n", (int)indirect->u.role.role);
    }
    break;
  default:
    Log("VMHSKeyLocatorCallback: Unsupported key type %d seen\n", (int)indirect->type);
    break;
  }
  // The record is null for contexts made by VMHSLoadKeyLocatorCache, which have nowhere to keep a
  // reason.
  if (vm != nullptr && missing != nullptr) {
    vm->lockedReason = missing;
  }
  return answered;
}

// The context is handed out only once the import has succeeded; on an error it is destroyed here
// and the out stays null.
VmdbResult VMHSLoadKeyLocatorCache(VmdbCtx *ctx, const char *vmNode, KeyLocatorCtx **out) {
  *out = nullptr;
  KeyLocatorCtx *keyLoc = nullptr;
  if (!KeyLocator_CreateCtx(VMHSKeyLocatorCallback, nullptr, &keyLoc)) {
    return VMDB_E_NO_MEMORY;
  }
  KeyLocator_EnableKeyCache(keyLoc);
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, vmNode);
  char *text = nullptr;
  if (ret >= 0) {
    ret = Vmdb_AllocGet(ctx, nullptr, "keyLocatorCache/", &text);
  }
  // An unset or empty cache is no error: the import is skipped and the caller gets a context with
  // an empty cache.
  if (ret >= 0 && text != nullptr && text[0] != '\0' &&
      KeyLocator_ImportKeyCache(keyLoc, text, (uint32)strlen(text)) != KEYLOCATOR_SUCCESS) {
    ret = VMDB_E_FAIL;
  }
  VMHSKeysFreeSecret(text);
  if (ret < 0) {
    KeyLocator_DestroyCtx(keyLoc);
    return ret;
  }
  *out = keyLoc;
  return VMDB_S_OK;
}

// Exports before touching the tree, so a failed export leaves the value stored earlier in place.
VmdbResult VMHSSaveKeyLocatorCache(VmdbCtx *ctx, VMHSVMRecord *vm) {
  char *text = nullptr;
  uint32 length = 0;
  if (KeyLocator_ExportKeyCache(vm->keyLoc, &text, &length) != KEYLOCATOR_SUCCESS ||
      text == nullptr) {
    VMHSKeysFreeSecret(text);
    return VMDB_E_FAIL;
  }
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, vm->vmPath.c_str());
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "keyLocatorCache/", text);
  }
  VMHSKeysFreeSecret(text);
  return ret;
}
