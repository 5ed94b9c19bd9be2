// What the snapshot library keeps in checkpoint files: the VM's configuration
// (with room behind it to be rewritten in place) and NVRAM in the group
// "Snapshot", and the console screenshot a running VM saves in "MKSRUX". A
// checkpoint is encrypted under the installation's checkpoint key when the
// setting "snapshots.encrypt" asks for it.
//
// The checkpoint key lives in a key file of the installation (the setting
// "snapshots.keyFile"), made with random bytes the first time it is needed, so
// that every process reads what another wrote. It is never logged.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/checkpointdumper/dumper.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"

// Moves a VM's configuration, NVRAM and screenshots between memory and checkpoint files through a
// Dumper. The paths that open a checkpoint themselves first ask SnapshotGetCheckpointKey, which
// hands out a key cached for the process under a lock. SnapshotConfigDataGet fills the data that
// SnapshotCheckpointConfig saves, and the latter also restores it. The exported calls load the
// VM's SnapshotConfigInfo, find the checkpoint through it and free it last. Dumper steps nest: the
// file is begun, then the group, then come the items, and a file once opened is ended even when an
// item failed.
#define SNAPSHOT_KEY_FILE_DEFAULT "~/.qorvex/checkpoint.key"
// Used both to generate a key and to check one that was read; the size test of 16 bytes in
// SnapshotLoadCheckpointKey belongs to it and must change with it.
#define SNAPSHOT_KEY_CIPHER "AES-128"

static SnapshotError SnapshotCheckpointOk(void) {
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

// Returns err unchanged, so that a caller can log and return in one expression.
static SnapshotError SnapshotCheckpointFail(const char *op, SnapshotError err) {
  Log(SNAPSHOT_LOG "%s failed %d\n", op, (int)err.code);
  return err;
}

/*
 * The configuration and NVRAM of a VM.
 */

SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data) {
  // Zeroed, so that SnapshotConfigData_Free can run on it even when the first read fails.
  SnapshotConfigData *d = (SnapshotConfigData *)Util_SafeCalloc(1, sizeof *d);
  SnapshotError err = SnapshotReadFileData(info->configPath, &d->configData, &d->configLength);
  if (Snapshot_IsSuccess(err)) {
    err = SnapshotReadFileData(info->nvramPath, &d->nvramData, &d->nvramLength);
    // A VM without an NVRAM file is valid. SNAPSHOT_NO_LENGTH marks the absence, which keeps it
    // apart from an empty file of length 0 and makes the save leave the item out.
    if (err.code == SNAPSHOT_NOTFOUND) {
      free(d->nvramData);
      d->nvramData = NULL;
      d->nvramLength = SNAPSHOT_NO_LENGTH;
      err = SnapshotCheckpointOk();
    }
  }
  if (!Snapshot_IsSuccess(err)) {
    Log(SNAPSHOT_LOG "SnapshotConfigDataGet failed %d\n", (int)err.code);
    SnapshotConfigData_Free(d);
    return err;
  }
  *data = d;
  return err;
}

void SnapshotConfigData_Free(SnapshotConfigData *data) {
  if (data == NULL) {
    return;
  }
  free(data->configData);
  free(data->nvramData);
  free(data);
}

/*
 * The checkpoint key.
 */

static std::mutex snapshotKeyLock;
static CryptoKey *snapshotKey;      // kept for the life of the process
// Compared on each request, so a changed "snapshots.keyFile" loads another key. Both this and
// snapshotKey are touched only under snapshotKeyLock.
static std::string snapshotKeyPath; // the key file it came from

// Reads the key file, making it first when it does not exist yet.
static CryptoKey *SnapshotLoadCheckpointKey(const char *path) {
  CryptoKey *key = NULL;
  if (!File_Exists(path)) {
    CryptoCipher *cipher;
    if (CryptoCipher_FromString(SNAPSHOT_KEY_CIPHER, &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
      Log(SNAPSHOT_LOG "cannot make a checkpoint key\n");
      return NULL;
    }
    char *dir = NULL;
    File_GetPathName(path, &dir, NULL);
    // The folder part is empty for a bare file name, and then there is nothing to create. If the
    // folder cannot be made, the write below reports it.
    if (dir != NULL && *dir != '\0' && !File_Exists(dir)) {
      File_CreateDirectory(dir);
    }
    free(dir);
    CryptoError res = CryptoKey_WriteToFile(key, NULL, path);
    // The generated key is dropped even after a good write, since the key that counts is the one
    // read from the file. The pointer is cleared because the read below fills it again.
    CryptoKey_Release(key);
    key = NULL;
    if (res != CRYPTO_ERROR_SUCCESS) {
      Log(SNAPSHOT_LOG "cannot write the checkpoint key file %s\n", path);
      return NULL;
    }
    Log(SNAPSHOT_LOG "made the checkpoint key file %s\n", path);
  }
  // Read back even when just written: of two processes that made the file at
  // once, both use the one that stayed.
  if (CryptoKey_ReadFromFile(path, NULL, &key) != CRYPTO_ERROR_SUCCESS) {
    Log(SNAPSHOT_LOG "cannot read the checkpoint key file %s\n", path);
    return NULL;
  }
  const uint8 *bytes;
  uint32 size;
  CryptoKey_GetKeyData(key, &bytes, &size);
  // A file with another cipher or key length is refused and left as it is; no new key is written
  // over it, because older checkpoints may depend on it.
  if (strcmp(CryptoCipher_GetName(CryptoKey_GetCipher(key)), SNAPSHOT_KEY_CIPHER) != 0 ||
      size != 16) {
    Log(SNAPSHOT_LOG "the checkpoint key file %s holds no " SNAPSHOT_KEY_CIPHER " key\n", path);
    CryptoKey_Release(key);
    return NULL;
  }
  return key;
}

// TRUE with a NULL key means that encryption is off; FALSE means that a key is wanted but could
// not be had. Callers must stop on FALSE, because going on with the NULL key would treat the
// checkpoint as unencrypted. The key stays owned by the cache, so callers do not release it.
Bool SnapshotGetCheckpointKey(CryptoKey **key) {
  *key = NULL;
  if (!Preference_GetBool(FALSE, "snapshots.encrypt")) {
    return TRUE;
  }
  char *path = Preference_GetPathName(SNAPSHOT_KEY_FILE_DEFAULT, "snapshots.keyFile");
  if (path == NULL) {
    return FALSE;
  }
  // Held while the file is made and read, so threads of this process do not generate keys side by
  // side.
  std::lock_guard<std::mutex> hold(snapshotKeyLock);
  if (snapshotKey == NULL || snapshotKeyPath != path) {
    CryptoKey *loaded = SnapshotLoadCheckpointKey(path);
    if (loaded == NULL) {
      free(path);
      return FALSE;
    }
    // A key handed out before stays valid: the old one is never released.
    snapshotKey = loaded;
    snapshotKeyPath = path;
  }
  free(path);
  *key = snapshotKey;
  return TRUE;
}

/*
 * The "Snapshot" group.
 */

static Bool SnapshotCheckpointConfigItems(Dumper *d, SnapshotConfigData *data, Bool isWrite) {
  if (isWrite) {
    // Only the configuration gets room behind it, because Snapshot_SetConfig later rewrites that
    // item in place; the NVRAM item is saved with none.
    if (!SnapshotCheckpointFileItem(d, TRUE, "cfgFile", &data->configData, &data->configLength,
                                    SNAPSHOT_CONFIG_ROOM)) {
      return FALSE;
    }
    return data->nvramLength == SNAPSHOT_NO_LENGTH ||
           SnapshotCheckpointFileItem(d, TRUE, "nvramFile", &data->nvramData, &data->nvramLength,
                                      0);
  }
  // The old pointers are dropped, not freed, so data must not own buffers when a restore starts.
  data->configData = NULL;
  data->nvramData = NULL;
  data->nvramLength = SNAPSHOT_NO_LENGTH;
  if (!SnapshotCheckpointFileItem(d, FALSE, "cfgFile", &data->configData, &data->configLength, 0)) {
    return FALSE;
  }
  // The item may be longer than the text because of the room saved with it. The length is cut at
  // the first NUL: 300 bytes of text followed by a NUL give 300, whatever the item's size. With no
  // NUL the full length stands.
  const void *nul = memchr(data->configData, '\0', (size_t)data->configLength);
  if (nul != NULL) {
    data->configLength = (uint64)((const char *)nul - (const char *)data->configData);
  }
  // NVRAM is optional: an absent item and one that fails to read both end as "no NVRAM", and the
  // restore still succeeds.
  if (!Dumper_FindItem(d, "nvramFile", -1, -1) ||
      !SnapshotCheckpointFileItem(d, FALSE, "nvramFile", &data->nvramData, &data->nvramLength, 0)) {
    free(data->nvramData);
    data->nvramData = NULL;
    data->nvramLength = SNAPSHOT_NO_LENGTH;
  }
  return TRUE;
}

// With a Dumper given, the caller has already begun the save or restore and only the group is
// handled here; checkpointPath is not used. With NULL, the function opens the checkpoint at that
// path and closes it again.
SnapshotError SnapshotCheckpointConfig(Dumper *d, const char *checkpointPath,
                                       SnapshotConfigData *data, Bool isWrite) {
  if (d != NULL) {
    Bool ok = isWrite ? Dumper_BeginGroup(d, "Snapshot") : Dumper_BeginRestoreGroup(d, "Snapshot");
    ok = ok && SnapshotCheckpointConfigItems(d, data, isWrite);
    if (isWrite) {
      ok = ok && Dumper_EndGroup(d);
    } else {
      Dumper_EndRestoreGroup(d, "Snapshot");
    }
    return Snapshot_MakeError(ok ? SNAPSHOT_SUCCESS : SNAPSHOT_DUMPER, 0);
  }
  CryptoKey *key;
  if (!SnapshotGetCheckpointKey(&key)) {
    return Snapshot_MakeError(SNAPSHOT_DUMPER, 0);
  }
  d = Dumper_Alloc();
  Bool ok;
  if (isWrite) {
    ok = Dumper_BeginSave(d, 1, checkpointPath, FALSE, 0, key);
    // Remembered apart from ok, which a failing item turns FALSE although the save still has to be
    // ended.
    Bool begun = ok;
    ok = ok && Dumper_BeginGroup(d, "Snapshot") && SnapshotCheckpointConfigItems(d, data, TRUE) &&
         Dumper_EndGroup(d);
    if (begun) {
      // Dumper_EndSave stands first so that && cannot skip it after a failure; its own failure
      // fails the save as well.
      ok = Dumper_EndSave(d, 1) && ok;
    }
  } else {
    ok = Dumper_BeginRestoreComplete(d, checkpointPath, FALSE, key) == DUMPER_SUCCESS;
    Bool opened = ok;
    Bool selected = ok && Dumper_BeginRestoreGroup(d, "Snapshot");
    ok = selected && SnapshotCheckpointConfigItems(d, data, FALSE);
    // The group is left only if it was entered, while the file is ended whenever it was opened.
    if (selected) {
      Dumper_EndRestoreGroup(d, "Snapshot");
    }
    if (opened) {
      ok = Dumper_EndRestore(d, FALSE) && ok;
    }
  }
  Dumper_Free(d);
  return Snapshot_MakeError(ok ? SNAPSHOT_SUCCESS : SNAPSHOT_DUMPER, 0);
}

/*
 * Screenshots.
 */

SnapshotError SnapshotReadScreenshot(const char *checkpointPath, void **data, uint64 *length) {
  *data = NULL;
  *length = 0;
  CryptoKey *key;
  if (!SnapshotGetCheckpointKey(&key)) {
    return Snapshot_MakeError(SNAPSHOT_DUMPER, 0);
  }
  Dumper *d = Dumper_Alloc();
  if (Dumper_BeginRestore(d, checkpointPath, FALSE, TRUE, key) != DUMPER_SUCCESS) {
    Dumper_Free(d);
    return Snapshot_MakeError(SNAPSHOT_DUMPER, 0);
  }
  Bool ok = Dumper_BeginRestoreGroup(d, "MKSRUX");
  if (ok) {
    ok = SnapshotCheckpointFileItem(d, FALSE, "imageData", data, length, 0);
    Dumper_EndRestoreGroup(d, "MKSRUX");
  }
  ok = Dumper_EndRestore(d, FALSE) && ok;
  Dumper_Free(d);
  // The image may have been read before ending the restore failed. It is freed here, so an error
  // never comes with a buffer; on success the caller frees *data.
  if (!ok) {
    free(*data);
    *data = NULL;
    *length = 0;
    return Snapshot_MakeError(SNAPSHOT_DUMPER, 0);
  }
  return SnapshotCheckpointOk();
}

SnapshotError Snapshot_GetSnapshotScreenshot(const char *configPath, int uid, void **data,
                                             uint64 *length) {
  if (configPath == NULL || uid == 0 || data == NULL || length == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  *data = NULL;
  *length = 0;
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  if (Snapshot_IsSuccess(err)) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
    char *checkpoint = NULL;
    // For a powered-off snapshot err stays a success with *data NULL and *length 0, so callers
    // must test the data as well as the code.
    if (node == NULL) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    } else if (node->type == SNAPSHOT_TYPE_POWEREDOFF) {
      // A powered-off VM has no console to show.
    } else if (node->fileName == NULL || !SnapshotFindFile(info, node->fileName, &checkpoint)) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    } else {
      err = SnapshotReadScreenshot(checkpoint, data, length);
    }
    free(checkpoint);
  }
  // Freed only now, since node and its file name belong to info.
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotCheckpointFail("GetSnapshotScreenshot", err);
}

SnapshotError Snapshot_GetSuspendedScreenshot(const char *configPath, void **data, uint64 *length) {
  if (configPath == NULL || data == NULL || length == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  *data = NULL;
  *length = 0;
  SnapshotConfigInfo *info = NULL;
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_SHARED, &info);
  // A VM that is not suspended has no vmState; the call then succeeds with no data.
  if (Snapshot_IsSuccess(err) && info->vmState != NULL) {
    err = SnapshotReadScreenshot(info->vmState, data, length);
  }
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotCheckpointFail("GetSuspendedScreenshot", err);
}

/*
 * Rewriting the stored configuration.
 */

SnapshotError Snapshot_SetConfig(const char *configPath, int uid, const char *configText) {
  if (configPath == NULL || configText == NULL) {
    return Snapshot_MakeError(SNAPSHOT_INVAL, 0);
  }
  SnapshotConfigInfo *info = NULL;
  // Exclusive, where the screenshot calls take a shared lock, because the checkpoint is changed.
  SnapshotError err = SnapshotConfigInfoGet(configPath, SNAPSHOT_LOCK_EXCLUSIVE, &info);
  char *checkpoint = NULL;
  if (Snapshot_IsSuccess(err)) {
    SnapshotNode *node = SnapshotNode_FindByUID(info->root, uid);
    if (node == NULL || node->fileName == NULL ||
        !SnapshotFindFile(info, node->fileName, &checkpoint)) {
      err = Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
    }
  }
  // The checkpoint is opened with the key it was written with, so that an
  // encrypted one can be rewritten too.
  CryptoKey *key = NULL;
  if (Snapshot_IsSuccess(err) && !SnapshotGetCheckpointKey(&key)) {
    err = Snapshot_MakeError(SNAPSHOT_DUMPER, 0);
  }
  if (Snapshot_IsSuccess(err)) {
    Dumper *d = Dumper_Alloc();
    Bool ok = Dumper_BeginRestoreComplete(d, checkpoint, TRUE, key) == DUMPER_SUCCESS;
    // Kept separately because the next condition overwrites ok with the result of selecting the
    // group.
    Bool opened = ok;
    if (ok && (ok = Dumper_BeginRestoreGroup(d, "Snapshot"))) {
      // The length leaves out the closing NUL. The new text relies on the room that was saved
      // behind the old one.
      ok = SnapshotCheckpointRewriteItem(d, "cfgFile", configText, strlen(configText));
      Dumper_EndRestoreGroup(d, "Snapshot");
    }
    if (opened) {
      ok = Dumper_EndRestore(d, FALSE) && ok;
    }
    Dumper_Free(d);
    if (!ok) {
      err = Snapshot_MakeError(SNAPSHOT_DUMPER, 0);
    }
  }
  free(checkpoint);
  SnapshotConfigInfoFree(info);
  return Snapshot_IsSuccess(err) ? err : SnapshotCheckpointFail("SetConfig", err);
}
