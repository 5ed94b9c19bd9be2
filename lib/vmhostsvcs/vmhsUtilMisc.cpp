// Floppies, CD-ROM checks, tips, VM access, memory limits, printers, projects,
// host settings, and the watches that keep preference, hint and settings requests.
//
// What must stay true:
// - createFloppy never leaves a partial image, and never touches a file that
//   is already there.
// - The key text of a new project is never logged and its buffer is wiped.
// - Every request a watch takes is completed exactly once.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/pathUtil.h"
#include "lib/hostdeviceinfo/hostDeviceInfo.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/obfuskey/obfusKey.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"
#include "lib/uuid/uuid.h"
#include "lib/vmdbsecure/vmuserSecPolicy.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgUtil.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

// Most handlers read inputs below the op path's "in/", let a library do the work, write below
// "out/" and pass the result to VMHSUtilEnd, which marks the op done or failed. createProj is the
// long one: it keeps its failure in a VMHSProjFailure, and later steps are skipped once a code is
// set. The two watches at the end serve queued requests instead of ops. They share a routine that
// clones a context, runs an update followed by a read, and stores the outcome in the request.
#define VMHS_FLOPPY_BLOCK 512
#define VMHS_FLOPPY_BLOCKS 2880
#define VMHS_VM_MAX_MB 3600

// An unset or unreadable number becomes 0. Callers build on that: the tip walk then starts from
// index 0, and a memory percentage of 0 selects the fixed ceiling.
static int32 VMHSUtilGetInt(VmdbCtx *ctx, const std::string &path) {
  int32 value = 0;
  if (Vmdb_GetInt(ctx, path.c_str(), &value) < 0) {
    value = 0;
  }
  return value;
}

// Ends the command: done, or the error with text (the VMDB text when NULL).
static void VMHSUtilEnd(VmdbCtx *ctx, const char *opPath, VmdbResult ret,
                        const char *text = nullptr) {
  if (ret < 0) {
    VMHSCmdFailed(ctx, opPath, ret, text != nullptr ? text : Vmdb_GetErrorText(ret));
  } else {
    VMHSCmdSetDone(ctx, opPath);
  }
}

// ---- Floppies and CD-ROMs

void VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath) {
  std::string file;
  // An empty name is refused like an unset one, before anything reaches the file system.
  if (!VMHSUtilGet(ctx, std::string(opPath) + "in/file/", &file) || file.empty()) {
    VMHSUtilEnd(ctx, opPath, VMDB_E_INVALID_ARG);
    return;
  }
  FileIODescriptor fd;
  // Gives fd a defined state before the open, which may fail.
  FileIO_Invalidate(&fd);
  int err = 0;
  // A new file only: whatever is already there stays as it is.
  if (FileIO_Open(&fd, file.c_str(), AccessRead | AccessWrite, CreateNew) != FILEIO_SUCCESS) {
    // err doubles as the failure flag. If the file library fails without setting errno, EIO keeps
    // err from staying 0 and passing for success.
    err = errno != 0 ? errno : EIO;
  } else {
    // The same zeroed block is written 2880 times: 2880 * 512 = 1474560 bytes, the size of a 1.44
    // MB floppy.
    static const char zeros[VMHS_FLOPPY_BLOCK] = {0};
    int written = 0;
    while (written < VMHS_FLOPPY_BLOCKS) {
      if (FileIO_Write(&fd, zeros, sizeof zeros, nullptr) != FILEIO_SUCCESS) {
        err = errno != 0 ? errno : EIO;
        break;
      }
      written++;
    }
    // The close runs after a failed write as well, and its error is recorded only when there is no
    // earlier one. It has to count, because a delayed write error may first show up here.
    if (FileIO_Close(&fd) != 0 && err == 0) {
      err = errno != 0 ? errno : EIO;
    }
    if (err != 0) {
      // Only reached when the open created the file, so this cannot remove one that was there
      // before. The descriptor is closed by then.
      File_Unlink(file.c_str());
    }
  }
  if (err != 0) {
    Log("VMHSCbUtilFloppyCreateFloppy failed = %s (%d).\n", ErrnoString(err), err);
    VMHSUtilEnd(ctx, opPath, VMDB_E_FAIL, ErrnoString(err));
    return;
  }
  VMHSUtilEnd(ctx, opPath, VMDB_S_OK);
}

void VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string device;
  if (!VMHSUtilGet(ctx, op + "in/device/", &device) || device.empty()) {
    VMHSUtilEnd(ctx, opPath, VMDB_E_INVALID_ARG);
    return;
  }
  VmdbResult ret = Vmdb_SetBool(ctx, (op + "out/rawSupport/").c_str(),
                                CDROM_RawVerify(device.c_str()));
  VMHSUtilEnd(ctx, opPath, ret);
}

// ---- Tips

// The catalogue's text of tip n; empty when it has none.
static std::string VMHSUtilTipText(int64 n) {
  // For n = 3 this is the magic prefix followed by "(tip.3)".
  std::string literal = std::string(MSG_MAGIC) + "(tip." + std::to_string(n) + ")";
  char *text = Msg_GetString(literal.c_str());
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

void VMHSCbUtilTipGetNextTip(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  // 64 bits: the index after the largest one is no tip, so the walk starts again.
  int64 n = (int64)VMHSUtilGetInt(ctx, op + "in/index/") + 1;
  std::string text = VMHSUtilTipText(n);
  // An unset index counts as 0, so a first request gets tip 1. Tip 0 comes up when the walk passes
  // the last tip and wraps round.
  if (text.empty()) {
    n = 0;
    text = VMHSUtilTipText(0);
  }
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret >= 0) {
    // Text and index go out in one transaction so that they belong to the same tip. The client
    // sends the index back as the next "in/index/", and after a wrap it is 0.
    ret = Vmdb_Set(ctx, (op + "out/text/").c_str(), text.c_str());
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (op + "out/index/").c_str(), (int32)n);
    }
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  VMHSUtilEnd(ctx, opPath, ret);
}

// ---- VM access

VmdbResult VMHSSetVmPrivateUser(VmdbCtx *ctx, const char *cfgPath, const char *user,
                                const char **errText) {
  VmdbSecPolicy *policy = Vmdb_GetSecPolicy(Vmdb_GetDb(ctx));
  if (policy == nullptr) {
    *errText = "Failed to set the private user";
    return VMDB_E_FAIL;
  }
  // Host services serve one user on this host: the path is made with the
  // process's own rights.
  char *canonical = cfgPath != nullptr ? Util_GetCanonicalPath(cfgPath) : nullptr;
  // One check covers two cases: a null cfgPath, which was never resolved, and a path that has no
  // canonical form.
  if (canonical == nullptr) {
    *errText = "Could not determine the canonical path";
    return VMDB_E_FAIL;
  }
  // Both setting and asking use the canonical path as the key, so two spellings of one
  // configuration file lead to the same entry.
  Bool ok = VmuSP_SetPrivateUser(policy, canonical, user);
  free(canonical);
  if (!ok) {
    *errText = "Failed to set the private user for specified vm";
    return VMDB_E_FAIL;
  }
  return VMDB_S_OK;
}

void VMHSCbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string cfgPath;
  if (!VMHSUtilGet(ctx, op + "in/cfgPath/", &cfgPath)) {
    VMHSUtilEnd(ctx, opPath, VMDB_E_INVALID_ARG);
    return;
  }
  char *canonical = Util_GetCanonicalPath(cfgPath.c_str());
  if (canonical == nullptr) {
    VMHSUtilEnd(ctx, opPath, VMDB_E_INVALID_ARG);
    return;
  }
  // Without a security policy the VM is reported as not private, while setting a private user
  // fails in the same situation.
  Bool isPrivate = FALSE;
  VmdbSecPolicy *policy = Vmdb_GetSecPolicy(Vmdb_GetDb(ctx));
  if (policy != nullptr) {
    char *user = VmuSP_GetVmPrivateUser(policy, canonical);
    // Only whether there is a private user is published, not who it is.
    isPrivate = user != nullptr;
    free(user);
  }
  free(canonical);
  VmdbResult ret = Vmdb_SetBool(ctx, (op + "out/access/private/").c_str(), isPrivate);
  VMHSUtilEnd(ctx, opPath, ret);
}

void VMHSCbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string cfgPath;
  // A missing path is not refused here. Null is passed on, and VMHSSetVmPrivateUser turns it into
  // its error about the canonical path.
  bool hasCfgPath = VMHSUtilGet(ctx, op + "in/cfgPath/", &cfgPath);
  Bool isPrivate = VMHSUtilGetBool(ctx, op + "in/access/private/", FALSE);
  char *user = nullptr;
  // Only making a VM private needs the user of the command, so making it public again does not
  // depend on this lookup.
  if (isPrivate) {
    char elem[VMDB_MAX_PATH];
    // Two levels up from an op such as ".../cmd/##1/op/name/" lies the command's own element
    // ".../cmd/##1/", which the user lookup takes.
    VmdbResult ret = VmdbPath_Join(opPath, "../../", elem);
    if (ret >= 0) {
      ret = VMHSGetCmdUser(ctx, elem, &user);
    }
    if (ret < 0) {
      VMHSUtilEnd(ctx, opPath, ret);
      return;
    }
  }
  const char *text = nullptr;
  VmdbResult ret = VMHSSetVmPrivateUser(ctx, hasCfgPath ? cfgPath.c_str() : nullptr,
                                        isPrivate ? user : nullptr, &text);
  free(user);
  // text stays null on success and points to constant text on failure, so it is not freed.
  VMHSUtilEnd(ctx, opPath, ret, text);
}

void VMHSCbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *opPath) {
  VmdbResult ret = Vmdb_SetBool(ctx, (std::string(opPath) + "out/admin/").c_str(),
                                Util_IsSuperUser());
  VMHSUtilEnd(ctx, opPath, ret);
}

// ---- Memory

int32 VMHSGetVmMaxMb(int32 hostMemForVms, int32 minVmMemPct) {
  // Keeps the division below from dividing by zero. An unset percentage arrives as 0 and thus
  // yields the plain ceiling.
  if (minVmMemPct <= 0) {
    return VMHS_VM_MAX_MB;
  }
  // In 64 bits the product cannot overflow; the clamp keeps every result that
  // fits the ceiling as it was.
  int64 v = 4 * ((25 * (int64)hostMemForVms) / minVmMemPct);
  // Dividing before multiplying by 4 rounds the result down to a multiple of 4: 1001 MB at 50
  // percent gives 25025 / 50 = 500 and then 2000, not 2002. 4096 MB at 50 percent gives 8192 and
  // is cut to 3600.
  if (v > VMHS_VM_MAX_MB) {
    return VMHS_VM_MAX_MB;
  }
  // Only a negative host amount can go this low, for example the smallest int32 at 1 percent. The
  // clamp keeps the cast within range.
  return v < INT32_MIN ? INT32_MIN : (int32)v;
}

void VMHSCbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  int32 mb = VMHSGetVmMaxMb(VMHSUtilGetInt(ctx, op + "in/hostMemForVms/"),
                            VMHSUtilGetInt(ctx, op + "in/minVmMemPct/"));
  VMHSUtilEnd(ctx, opPath, Vmdb_SetInt(ctx, (op + "out/vmMaxMb/").c_str(), mb));
}

// ---- Printers: this host shares none

void VMHSCbUtilPrinterEnumPrinters(VmdbCtx *ctx, const char *opPath) {
  // The op is ended with an error rather than left open, so a waiting client gets its answer.
  VMHSUtilEnd(ctx, opPath, VMDB_E_NOT_IMPLEMENTED);
}

void VMHSCbUtilPrinterGetDefaultPrinter(VmdbCtx *ctx, const char *opPath) {
  VMHSUtilEnd(ctx, opPath, VMDB_E_NOT_IMPLEMENTED);
}

void VMHSCbUtilPrinterSharePrinter(VmdbCtx *ctx, const char *opPath) {
  VMHSUtilEnd(ctx, opPath, VMDB_E_NOT_IMPLEMENTED);
}

// ---- Projects

VmdbResult VMHSCreateObfuscationKeyText(char **text) {
  *text = nullptr;
  CryptoKey *key = nullptr;
  if (!ObfusKey_GenerateKey(&key)) {
    return VMDB_E_FAIL;
  }
  uint32 length = 0;
  CryptoError err = CryptoKey_Export(key, nullptr, text, &length);
  // Released before err is looked at, so neither outcome has to do it. From here on only the
  // exported text carries the key.
  CryptoKey_Release(key);
  if (err != CRYPTO_ERROR_SUCCESS) {
    if (*text != nullptr) {
      // A failed export may have left part of the key behind, so the buffer is wiped before it is
      // freed. Clearing the pointer afterwards keeps createProj from freeing it again.
      Util_ZeroFreeString(*text);
      *text = nullptr;
    }
    return VMDB_E_FAIL;
  }
  return VMDB_S_OK;
}

// A failure of createProj: the named text, the pending messages of a write
// that reported them, the system error of a plain failure, else the VMDB text.
struct VMHSProjFailure {
  // Zero or more means that nothing has failed so far; createProj tests this before each step.
  VmdbResult code = VMDB_S_OK;
  std::string text;
};

// With a null text the reason is chosen from code. The errno branch applies to the general
// VMDB_E_FAIL only, so a specific code such as a bad path keeps its own VMDB text.
static void VMHSProjFail(VMHSProjFailure *f, VmdbResult code, const char *text) {
  f->code = code;
  if (text != nullptr) {
    // The text is copied, so callers may free theirs right after the call.
    f->text = text;
  } else if (code == VMDB_E_MESSAGE && Msg_Present()) {
    // Fetching the messages also resets them, which keeps them out of the error text of a later
    // command.
    f->text = Msg_GetMessagesAndReset();
  } else if (code == VMDB_E_FAIL && errno != 0) {
    f->text = LastErrnoString();
  } else {
    f->text = Vmdb_GetErrorText(code);
  }
}

// A file named by the project value at rel (relative to the project file's
// directory unless absolute); empty when it names none.
static std::string VMHSProjFileOf(VmdbCtx *ctx, const std::string &projVal, const char *rel,
                                  const std::string &projFile) {
  std::string name;
  if (!VMHSUtilGet(ctx, projVal + rel, &name) || name.empty()) {
    return "";
  }
  char *derived = Util_DeriveFileName(projFile.c_str(), name.c_str(), nullptr);
  // A name that cannot be derived also ends as an empty string, which callers report like a
  // missing one.
  std::string out = derived != nullptr ? derived : "";
  free(derived);
  return out;
}

// Makes a new request element in the queue at state and points its "new" at it.
static VmdbResult VMHSProjNewRequest(VmdbCtx *ctx, const std::string &state) {
  char rel[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_NewArrayIndex(ctx, (state + "req/#").c_str(), rel);
  char abs[VMDB_MAX_PATH];
  if (ret >= 0) {
    // The element's path is made absolute before it is stored, so that "new" does not depend on
    // the current path of a context. Callers can then reach into the request through "new/", as
    // the preference step does.
    ret = Vmdb_GetAbsPath(ctx, rel, abs);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (state + "new/").c_str(), abs);
  }
  return ret;
}

// Writes four files in turn: project, policy, preferences and host settings. The first failure
// fills *f and returns, and files written before it stay. keyText remains the caller's and is null
// when no key was asked for.
static void VMHSProjWrite(VmdbCtx *ctx, const std::string &op, const std::string &projFile,
                          const char *keyText, VMHSProjFailure *f) {
  std::string projVal = op + "in/projVal/";
  char *id = UUID_CreateRandom();
  if (id == nullptr) {
    VMHSProjFail(f, VMDB_E_NO_MEMORY, Vmdb_GetErrorText(VMDB_E_NO_MEMORY));
    return;
  }
  std::string projId = id;
  free(id);
  // Set before the write so that the project file contains the id. The same id goes into the
  // policy and preference trees further down.
  VmdbResult ret = Vmdb_Set(ctx, (projVal + "projid/").c_str(), projId.c_str());
  // Subtrees kept out of the project file. The application's policy and preferences and the host
  // settings get files of their own below. The null ends the list.
  static const char *const skip[] = {"app/policyState/", "app/prefState/", "host/settingsState/",
                                     "mvm/#/policyState/", nullptr};
  if (ret >= 0) {
    ret = VmdbVmCfgUtil_WriteFile(ctx, projVal.c_str(), projFile.c_str(), FALSE, nullptr, nullptr,
                                  TRUE, skip);
  }
  if (ret < 0) {
    VMHSProjFail(f, ret, nullptr);
    return;
  }

  std::string policyFile = VMHSProjFileOf(ctx, projVal, "app/policyFile/", projFile);
  if (policyFile.empty()) {
    VMHSProjFail(f, VMDB_E_FAIL, "createProj.invalidAppPolicy");
    return;
  }
  std::string policyVal = projVal + "app/policyState/val/";
  // Without a key the protect key is not touched, but the policy file is still written with the
  // project id.
  if (keyText != nullptr) {
    ret = Vmdb_Set(ctx, (policyVal + "uiExpose/keys/configProtectKey/").c_str(), keyText);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (policyVal + "uiExpose/support/projid/").c_str(), projId.c_str());
  }
  if (ret >= 0) {
    ret = VmdbVmCfgUtil_WriteFile(ctx, policyVal.c_str(), policyFile.c_str(), FALSE, nullptr,
                                  nullptr, TRUE, nullptr);
  }
  if (ret < 0) {
    VMHSProjFail(f, ret, nullptr);
    return;
  }

  std::string prefFile = VMHSProjFileOf(ctx, projVal, "app/prefFile/", projFile);
  if (prefFile.empty()) {
    VMHSProjFail(f, VMDB_E_FAIL, "createProj.invalidAppPrefs");
    return;
  }
  std::string prefState = projVal + "app/prefState/";
  char *errText = nullptr;
  ret = VMHSProjNewRequest(ctx, prefState);
  if (ret >= 0) {
    // The preference tree of this host keeps no project id: nothing to mark.
    ret = Vmdb_Set(ctx, (prefState + "new/val/support/projid/").c_str(), projId.c_str());
    // Only a missing node is forgiven; any other error still ends the command.
    ret = ret == VMDB_E_NOT_FOUND ? VMDB_S_OK : ret;
  }
  if (ret >= 0) {
    ret = VmdbVmCfg_UpdateKindFile(ctx, (prefState + "val/").c_str(), nullptr, nullptr,
                                   VMDBVMCFG_KIND_PREFS, prefFile.c_str(), &errText);
  }
  if (ret < 0) {
    // errText is still null if the request element could not be made, and VMHSProjFail then picks
    // a text from the code.
    VMHSProjFail(f, ret, errText);
    free(errText);
    return;
  }
  free(errText);
  // The settings step uses the pointer again. If that step fails before it stores a new text, the
  // last free would otherwise release this buffer a second time.
  errText = nullptr;

  std::string settingsFile = VMHSProjFileOf(ctx, projVal, "host/settingsFile/", projFile);
  if (settingsFile.empty()) {
    VMHSProjFail(f, VMDB_E_FAIL, "createProj.invalidHostSettings");
    return;
  }
  std::string settingsState = projVal + "host/settingsState/";
  ret = VMHSProjNewRequest(ctx, settingsState);
  if (ret >= 0) {
    // Goes into the tree before the update, so that the update has the value when it writes the
    // settings file.
    ret = Vmdb_Set(ctx, (settingsState + "val/allVMMemoryLimit/").c_str(), "useDefault");
  }
  if (ret >= 0) {
    ret = VmdbVmCfg_UpdateKindFile(ctx, (settingsState + "val/").c_str(), nullptr, nullptr,
                                   VMDBVMCFG_KIND_HOST_SETTINGS, settingsFile.c_str(), &errText);
  }
  if (ret < 0) {
    VMHSProjFail(f, ret, errText);
  }
  free(errText);
}

void VMHSCbUtilProjCreateProj(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string projFile;
  bool hasFile = VMHSUtilGet(ctx, op + "in/file/", &projFile);
  // The three switches are on unless the client turns them off, so giving only a file also yields
  // its folder, the contents folder and a key.
  Bool createDir = VMHSUtilGetBool(ctx, op + "in/createDir/", TRUE);
  Bool createContentsDir = VMHSUtilGetBool(ctx, op + "in/createContentsDir/", TRUE);
  Bool createKey = VMHSUtilGetBool(ctx, op + "in/createObfuscationKey/", TRUE);
  VMHSProjFailure f;
  if (!hasFile || projFile.empty()) {
    VMHSProjFail(&f, VMDB_E_FAIL, "createProj.invalidProjFile");
  }
  if (f.code >= 0 && createDir) {
    VmdbResult ret = VMHSUtilFileMakeParentDir(projFile.c_str());
    if (ret < 0) {
      VMHSProjFail(&f, ret, nullptr);
    }
  }
  if (f.code >= 0 && createContentsDir) {
    // The name is relative, so the folder lies beside the project file: "/p/x.rux" gives
    // "/p/Project contents". Missing parents are made on the way, even with createDir off.
    char *contents = Util_DeriveFileName(projFile.c_str(), "Project contents", nullptr);
    VmdbResult ret = contents != nullptr ? VMHSUtilFileMakeDirs(contents) : VMDB_E_NO_MEMORY;
    free(contents);
    if (ret < 0) {
      VMHSProjFail(&f, ret, nullptr);
    }
  }
  char *keyText = nullptr;
  if (f.code >= 0 && createKey) {
    VmdbResult ret = VMHSCreateObfuscationKeyText(&keyText);
    if (ret < 0) {
      VMHSProjFail(&f, ret, nullptr);
    }
  }
  if (f.code >= 0) {
    VMHSProjWrite(ctx, op, projFile, keyText, &f);
  }
  if (keyText != nullptr) {
    // Reached on success and on failure alike, since nothing returns between creating the key and
    // this point. A plain free would leave the key's bytes in released memory.
    Util_ZeroFreeString(keyText);
  }
  // On success the text is empty, and VMHSUtilEnd looks at it only for a negative code.
  VMHSUtilEnd(ctx, opPath, f.code, f.text.c_str());
}

// ---- Host settings

void VMHSCbSetHostSettings(VmdbCtx *ctx, const char *opPath, UPtr arg) {
  VMHSState *vmhs = (VMHSState *)arg;
  char host[VMDB_MAX_PATH];
  char *text = nullptr;
  // host receives the leading part of the op path that fits the pattern, for instance
  // "/host2/#1/". The settings tree is read back below it.
  VmdbResult ret = VmdbPath_MatchPrefix(opPath, "/host2/#/", host);
  if (ret >= 0) {
    // Belongs to this block, so its destructor has run before the read and the ending below.
    VMHSSavedPath saved(ctx);
    ret = Vmdb_SetCurrentPath(ctx, (std::string(opPath) + "in/").c_str());
    if (ret >= 0) {
      // "in/val" is an alias of the host's settings: what the client left
      // unset there reads as the host's own value.
      ret = VmdbVmCfg_UpdateKindAtVal(ctx, nullptr, vmhs->keyLoc, nullptr,
                                      VMDBVMCFG_KIND_HOST_SETTINGS, &text);
    }
  }
  if (ret >= 0) {
    // The update may leave a text even when it succeeds. Without this free the read could
    // overwrite the pointer and leak the buffer.
    free(text);
    text = nullptr;
    ret = VmdbVmCfg_ReadKind(ctx, (std::string(host) + "settingsState/val/").c_str(), vmhs->keyLoc,
                             nullptr, VMDBVMCFG_KIND_HOST_SETTINGS, &text);
  }
  VMHSUtilEnd(ctx, opPath, ret, text);
  // Freed after the ending has used it; a null pointer is fine here.
  free(text);
}

// ---- The request watches

// Runs a watch's work on a context of its own and completes the request.
static void VMHSUtilServeRequest(VMHSState *vmhs, VmdbChange *changes,
                                 VmdbResult (*serve)(VMHSState *vmhs, VmdbCtx *ctx,
                                                     const std::string &req, char **text)) {
  // Only the head of the list is looked at.
  VmdbChange *c = changes;
  if (c == nullptr || c->action != VMDB_ACTION_SET) {
    return; // the completion's own removal of "new"
  }
  std::string req = VMHSRequestOf(c);
  if (req.empty()) {
    return;
  }
  VmdbCtx *ctx = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(vmhs->ctx, VMDB_CLONE_USER, &ctx);
  if (ret < 0) {
    Warning(VMHS_LOG "cannot serve %s: %s\n", req.c_str(), Vmdb_GetErrorText(ret));
    return;
  }
  char *text = nullptr;
  ret = serve(vmhs, ctx, req, &text);
  // Completing the request needs both the cloned context and the text, so they are released only
  // afterwards. When serve leaves no text, the one for the code is stored, on success as well.
  VMHSSetReqResult(ctx, req.c_str(), ret, text != nullptr ? text : Vmdb_GetErrorText(ret));
  free(text);
  Vmdb_FreeCtx(ctx);
}

static VmdbResult VMHSUtilServeSettings(VMHSState *vmhs, VmdbCtx *ctx, const std::string &req,
                                        char **text) {
  char host[VMDB_MAX_PATH];
  VmdbResult ret = VmdbPath_MatchPrefix(req.c_str(), "/host2/#/", host);
  if (ret >= 0) {
    // The update comes first and the read then refreshes the tree from what is stored. If the
    // update fails the read is skipped, and the update's text goes into the request.
    ret = VmdbVmCfg_UpdateHostSettings(ctx, host, vmhs->keyLoc, nullptr, text);
  }
  if (ret >= 0) {
    free(*text);
    *text = nullptr;
    ret = VmdbVmCfg_ReadHostSettings(ctx, host, vmhs->keyLoc, nullptr, text);
  }
  return ret;
}

static VmdbResult VMHSUtilServePref(VMHSState *vmhs, VmdbCtx *ctx, const std::string &req,
                                    char **text) {
  char state[VMDB_MAX_PATH];
  // A request looks like "/user/prefState/req/#1/", so two levels up lies the state tree it
  // belongs to.
  VmdbResult ret = VmdbPath_Join(req.c_str(), "../../", state);
  if (ret < 0) {
    return ret;
  }
  std::string tree = state;
  // One watch function serves both trees, and this comparison tells them apart. Preferences are
  // handled with the instance's key location, hints with null in its place.
  if (tree == "/user/prefState/") {
    const char *val = "/user/prefState/val/";
    ret = VmdbVmCfg_UpdateKindFile(ctx, val, vmhs->keyLoc, nullptr, VMDBVMCFG_KIND_PREFS, nullptr,
                                   text);
    if (ret >= 0) {
      free(*text);
      *text = nullptr;
      ret = VmdbVmCfg_ReadFile(ctx, val, vmhs->keyLoc, nullptr, VMDBVMCFG_KIND_PREFS, nullptr,
                               text);
    }
  } else if (tree == "/user/hintsState/") {
    const char *val = "/user/hintsState/val/";
    ret = VmdbVmCfg_UpdateKind(ctx, val, nullptr, nullptr, VMDBVMCFG_KIND_HINTS, text);
    if (ret >= 0) {
      free(*text);
      *text = nullptr;
      ret = VmdbVmCfg_ReadKind(ctx, val, nullptr, nullptr, VMDBVMCFG_KIND_HINTS, text);
    }
  } else {
    // A request from another tree is answered too: VMHSUtilServeRequest completes it with this
    // error.
    ret = VMDB_E_INVALID_ARG;
  }
  return ret;
}

void VMHSCbSettingsStateChanged(VMHSState *vmhs, VmdbChange *changes) {
  VMHSUtilServeRequest(vmhs, changes, VMHSUtilServeSettings);
}

void VMHSCbPrefStateChanged(VMHSState *vmhs, VmdbChange *changes) {
  VMHSUtilServeRequest(vmhs, changes, VMHSUtilServePref);
}
