// The snapshot utility commands of a managed VM: screenshots, the check for
// missing files and their replacement, the most-recently-used list, the
// consolidation of a VM that is off and the clone of a VM from a snapshot;
// and the snapshot-aware defragmentation that defragmentDisk offers first.
//
// What must stay true:
// - Every handler ends its command, on every path; the clone's busy mark is
//   gone before its command ends.
// - A command that changed the configuration file away from the main thread
//   ends through a "reloadCfgState" command, so that the main thread reloads
//   the VM's node before the client sees the end.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/snapshot/snapshot.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsSnapshotInt.h"
#include "lib/vmhostsvcs/vmhsUtil.h"

// Pastes adjacent string literals at compile time, so both the id and the text have to be
// literals, never variables.
#define SNAP_MSG(id, text) "@&!*@*@(" id ")" text

static const char kScreenshotPrefix[] = SNAP_MSG("msg.snapshot.error.screenshot",
                                                 "Error retrieving screenshot: ");
static const char kCheckPrefix[] = SNAP_MSG("msg.snapshot.error.check",
                                            "Check for missing files failed: ");
// Unlike the plain prefixes, this one and the next hold a %s, so the call that uses them must pass
// the file name as an extra argument. Their texts are equal; only the message ids differ.
static const char kNoPermPrefix[] = SNAP_MSG("msg.snapshot.error.noperm",
                                             "Unable to open file \"%s\": ");
static const char kUnknownPrefix[] = SNAP_MSG("msg.snapshot.error.unknown",
                                              "Unable to open file \"%s\": ");
static const char kSupplyPrefix[] = SNAP_MSG("msg.snapshot.error.supplyFile",
                                             "Cannot update snapshot data: ");
static const char kSetMRUPrefix[] = SNAP_MSG("msg.snapshot.error.setinfoMRU",
                                             "Error setting snapshot MRU entries: ");
static const char kConsolidatePrefix[] = SNAP_MSG("msg.snapshot.error.consolidate",
                                                  "Unable to clean up deleted files: ");
static const char kClonePrefix[] = SNAP_MSG("msg.snapshot.error.clone", "Cloning failed: ");
static const char kDefragPrefix[] = SNAP_MSG("msg.snapshot.error.defrag",
                                             "Defragmentation failed: ");

// ---- Shared steps

static std::string VMHSSnapshotUtilCmdOf(const char *opPath) {
  // The command element lies two levels above its op node: for "/vm/#1/cmd/##5/op/snapshotClone/"
  // the result is "/vm/#1/cmd/##5/". A join that fails gives an empty string.
  char cmd[VMDB_MAX_PATH];
  return VmdbPath_Join(opPath, "../../", cmd) >= 0 ? cmd : "";
}

// Ends the command at opPath.
static void VMHSSnapshotUtilEnd(VmdbCtx *ctx, const char *opPath, VmdbResult ret,
                                const char *text) {
  // A caller without a text of its own passes null, and the client then gets the tree's standard
  // text for the code.
  if (ret < 0) {
    VMHSCmdFailed(ctx, opPath, ret, text != nullptr ? text : Vmdb_GetErrorText(ret));
  } else {
    VMHSCmdSetDone(ctx, opPath);
  }
}

// Ends a command by two results at once: err from the snapshot library and ret from the tree work
// around it. Both go through one conversion, so a handler whose library call passed can still end
// with the tree's failure.
static void VMHSSnapshotUtilEndLib(VmdbCtx *ctx, const char *opPath, SnapshotError err,
                                   VmdbResult ret, const char *prefix) {
  // Starts as null so that a conversion that sets no text falls back to the standard one in
  // VMHSSnapshotUtilEnd; the free below accepts null as well.
  char *text = nullptr;
  ret = VMHSSnapshot_ErrorToVmdb(err, ret, &text, prefix);
  VMHSSnapshotUtilEnd(ctx, opPath, ret, text);
  free(text);
}

// Has to come before the library call that takes VMHSSnapshotProgress, because the flag tells the
// client that a cancel will be looked at.
static VmdbResult VMHSSnapshotAllowCancel(VmdbCtx *ctx, const char *opPath) {
  return Vmdb_SetBool(ctx, (VMHSSnapshotUtilCmdOf(opPath) + "allowCancel/").c_str(), TRUE);
}

// The library's progress callback: TRUE lets the work go on, FALSE stops it. It knows its command
// only by the current path of ctx, which must be the op node while the library runs;
// "../../cancel/" is resolved from there.
Bool VMHSSnapshotProgress(void *data, int percent) {
  VmdbCtx *ctx = (VmdbCtx *)data;
  char op[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetCurrentPath(ctx, op);
  if (ret >= 0) {
    ret = VMHSCmdSetProgress(ctx, op, percent);
  }
  Bool cancel = FALSE;
  if (ret >= 0) {
    ret = Vmdb_GetBool(ctx, "../../cancel/", &cancel);
  }
  // Trouble with the tree is logged and the work continues: only a cancel that was really read as
  // set stops a consolidation, clone or defragmentation halfway.
  if (ret < 0) {
    Warning("VMHSSnapshotProgress failed: ret = %s\n", Vmdb_GetErrorText(ret));
    return TRUE;
  }
  return !cancel;
}

// Hands the end of the command at opPath to a new "reloadCfgState" command of the same VM, which
// carries the op path, the result and the text. The caller must not end the command itself
// afterwards: either the new command does it or, if that cannot be queued, the fallback at the
// bottom.
void VMHSSnapshotRequestReload(VmdbCtx *ctx, const char *opPath, VmdbResult result,
                               const char *errText) {
  char vm[VMDB_MAX_PATH];
  VMHSSavedPath saved(ctx);
  // For "/vm/#1/cmd/##5/op/supplyMissingFile/" this leaves "/vm/#1/" in vm. A path that does not
  // match fails before a transaction is opened, so there is none to roll back.
  VmdbResult ret = VmdbPath_MatchPrefix(opPath, "/vm/#/", vm);
  bool opened = false;
  if (ret >= 0) {
    ret = Vmdb_BeginTransaction(ctx);
    opened = ret >= 0;
  }
  char rel[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  if (ret >= 0) {
    // "cmd/##" below is relative, so the VM's node must be the current path before the new index
    // is made.
    ret = Vmdb_SetCurrentPath(ctx, vm);
  }
  if (ret >= 0) {
    ret = Vmdb_NewArrayIndex(ctx, "cmd/##", rel);
  }
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(ctx, rel, elem);
  }
  // elem is filled only if each step so far passed; after a failure it must not be read, hence the
  // empty string.
  std::string in = ret >= 0 ? std::string(elem) + "op/reloadCfgState/in/" : "";
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (std::string(elem) + "op/").c_str(), "reloadCfgState");
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (in + "cmd/").c_str(), opPath);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, (in + "cmdRet/").c_str(), result);
  }
  // Without a text the field is not written at all, which keeps "no text" apart from an empty one.
  if (ret >= 0 && errText != nullptr) {
    ret = Vmdb_Set(ctx, (in + "cmdErrText/").c_str(), errText);
  }
  if (ret >= 0) {
    ret = Vmdb_EndTransaction(ctx, TRUE);
    // Cleared whether or not the commit passed, so that the failure branch does not end the same
    // transaction a second time.
    opened = false;
  }
  if (ret < 0) {
    if (opened && !Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    // A failure of the command's own work outranks the failure to queue the reload. If the work
    // passed, the command still ends as failed, since the client must not see "done" while the
    // node is stale.
    VMHSSnapshotUtilEnd(ctx, opPath, result < 0 ? result : ret,
                        errText != nullptr ? errText : Vmdb_GetErrorText(ret));
  }
}

// The VM info of a handler's command; on failure the command is ended.
static bool VMHSSnapshotUtilInfo(VmdbCtx *ctx, const char *opPath, VMHSSnapshotVMInfo *info) {
  VmdbResult ret = VMHSSnapshotGetVMInfo(ctx, opPath, info);
  if (ret < 0) {
    VMHSSnapshotUtilEnd(ctx, opPath, ret, nullptr);
    return false;
  }
  return true;
}

// ---- The commands

static void VMHSSnapshotGetScreenshot(VmdbCtx *ctx, const char *opPath) {
  VMHSSnapshotVMInfo info;
  if (!VMHSSnapshotUtilInfo(ctx, opPath, &info)) {
    return;
  }
  std::string op = opPath;
  std::string type = VmdbText_Get(ctx, op + "in/type/");
  // Filled by the library and owned here; the one free below covers success and failure alike, and
  // the branch for an unknown type returns before there is anything to free.
  void *data = nullptr;
  uint64 length = 0;
  SnapshotError err;
  if (type == "suspend") {
    err = Snapshot_GetSuspendedScreenshot(info.cfgPath.c_str(), &data, &length);
  } else if (type == "snapshot") {
    int32 uid = 0;
    // A missing or unreadable UID counts as 0 and is left to the library to judge.
    if (Vmdb_GetInt(ctx, (op + "in/type/snapshot/snapshotUID/").c_str(), &uid) < 0) {
      uid = 0;
    }
    err = Snapshot_GetSnapshotScreenshot(info.cfgPath.c_str(), uid, &data, &length);
  } else {
    VMHSSnapshotUtilEnd(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, nullptr);
    return;
  }
  VmdbResult ret = VMDB_S_OK;
  if (Snapshot_IsSuccess(err)) {
    // The tree takes a 32-bit length, so a larger picture is refused before the cast: 4294967296
    // bytes would otherwise be stored as length 0.
    ret = length > 0xFFFFFFFFull
              ? VMDB_E_INVALID_ARG
              : Vmdb_SetBinary(ctx, (op + "out/data/").c_str(), data, (uint32)length);
  }
  free(data);
  VMHSSnapshotUtilEndLib(ctx, opPath, err, ret, kScreenshotPrefix);
}

// These words go to the client in out/fileType, and supplyMissingFile takes "disk", "snapshot" and
// "config" back as in/fileType. It refuses "unknown", so a new kind needs a word here and a branch
// there.
static const char *VMHSSnapshotMissingWord(int kind) {
  switch (kind) {
  case SNAPSHOT_MISSING_DISK:
    return "disk";
  case SNAPSHOT_MISSING_CHECKPOINT:
    return "snapshot";
  case SNAPSHOT_MISSING_PARENT_VM:
    return "config";
  default:
    return "unknown";
  }
}

// Ends as done both when nothing is missing and when a file is: the client tells the two apart by
// out/filename, which is set only in the second case. An error means that the check failed or that
// a file is there but cannot be used.
static void VMHSSnapshotCheckMissingFiles(VmdbCtx *ctx, const char *opPath) {
  VMHSSnapshotVMInfo info;
  VmdbResult ret = VMHSSnapshotGetVMInfo(ctx, opPath, &info);
  if (ret == VMDB_E_NOT_IMPLEMENTED) {
    VMHSCmdSetDone(ctx, opPath); // nothing of this kind can be missing
    return;
  }
  if (ret < 0) {
    VMHSSnapshotUtilEnd(ctx, opPath, ret, nullptr);
    return;
  }
  std::string op = opPath;
  Bool disksRW = FALSE;
  if (Vmdb_GetBool(ctx, (op + "in/disksRW/").c_str(), &disksRW) < 0) {
    disksRW = FALSE;
  }
  SnapshotMissingFile *missing = nullptr;
  // The flag is false only for a read-only configuration whose client did not ask for disksRW.
  SnapshotError err = Snapshot_CheckMissingFiles(info.cfgPath.c_str(), disksRW || !info.readOnlyCfg,
                                                 &missing);
  if (Snapshot_IsSuccess(err)) {
    Snapshot_FreeMissingFile(missing);
    VMHSCmdSetDone(ctx, opPath);
    return;
  }
  // An error that names no file leaves nothing to put in the out fields, so it is reported as a
  // failure of the check itself.
  if (missing == nullptr || missing->fileName == nullptr) {
    Snapshot_FreeMissingFile(missing);
    VMHSSnapshotUtilEndLib(ctx, opPath, err, VMDB_S_OK, kCheckPrefix);
    return;
  }
  // Copied because the record is freed two lines down while the name is still needed for the tree,
  // the log and the error text. The word is a literal and outlives the record anyway.
  std::string file = missing->fileName;
  const char *word = VMHSSnapshotMissingWord(missing->kind);
  Snapshot_FreeMissingFile(missing);
  ret = Vmdb_Set(ctx, (op + "out/filename/").c_str(), file.c_str());
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (op + "out/fileType/").c_str(), word);
  }
  if (ret < 0) {
    VMHSSnapshotUtilEnd(ctx, opPath, ret, nullptr);
    return;
  }
  char *text = nullptr;
  switch (err.code) {
  // A file that is not found is the answer the client asked for, not an error; the out fields
  // written above carry it.
  case SNAPSHOT_NOTFOUND:
    Log("Missing virtual disk %s of type %s\n", file.c_str(), word);
    VMHSCmdSetDone(ctx, opPath);
    return;
  // Here the file was located but could not be opened or used. The command fails, yet the out
  // fields stay set, so the client still learns which file it was.
  case SNAPSHOT_DISKLIB:
  case SNAPSHOT_NOPERM:
  case SNAPSHOT_DUPLICATEDISK:
    Log("Cannot open %s of type %s: %s.\n", file.c_str(), word, Snapshot_Err2String(err));
    ret = VMHSSnapshot_ErrorToVmdb(err, VMDB_S_OK, &text, kNoPermPrefix, file.c_str());
    break;
  default:
    Log("CheckMissing: Error on file %s, type %s (%d,%s).\n", file.c_str(), word, (int)err.code,
        Snapshot_Err2MsgString(err));
    ret = VMHSSnapshot_ErrorToVmdb(err, VMDB_S_OK, &text, kUnknownPrefix, file.c_str());
    break;
  }
  VMHSSnapshotUtilEnd(ctx, opPath, ret, text);
  free(text);
}

static void VMHSSnapshotSupplyMissingFile(VmdbCtx *ctx, const char *opPath) {
  VMHSSnapshotVMInfo info;
  if (!VMHSSnapshotUtilInfo(ctx, opPath, &info)) {
    return;
  }
  // The snapshot data may be rewritten only while no running process uses it; this test must stay
  // ahead of the library call.
  if (info.PoweredOn()) {
    VMHSSnapshotUtilEnd(ctx, opPath, VMDB_E_BAD_STATE, nullptr);
    return;
  }
  std::string op = opPath;
  std::string file = VmdbText_Get(ctx, op + "in/filename/");
  std::string type = VmdbText_Get(ctx, op + "in/fileType/");
  std::string newFile = VmdbText_Get(ctx, op + "in/newFilename/");
  // Zeroed so that the fields not assigned below do not reach the library as garbage.
  SnapshotMissingFile missing = {};
  if (strcasecmp(type.c_str(), "snapshot") == 0 || strcasecmp(type.c_str(), "disk") == 0) {
    missing.kind = SNAPSHOT_MISSING_CHECKPOINT;
  } else if (strcasecmp(type.c_str(), "config") == 0) {
    missing.kind = SNAPSHOT_MISSING_PARENT_VM;
  } else {
    VMHSSnapshotUtilEnd(ctx, opPath, VMDB_E_INVALID_ARG, nullptr);
    return;
  }
  // The record only borrows the buffer of the local string, which is why it never goes to
  // Snapshot_FreeMissingFile, unlike the record in the check above. &file[0] is valid for an empty
  // name too.
  missing.fileName = &file[0];
  SnapshotError err = Snapshot_FixMissingFile(info.cfgPath.c_str(), &missing, newFile.c_str());
  if (!Snapshot_IsSuccess(err)) {
    VMHSSnapshotUtilEndLib(ctx, opPath, err, VMDB_S_OK, kSupplyPrefix);
    return;
  }
  // By now the files are changed. If the generation cannot be raised the command ends with that
  // error, but the reload is requested all the same, since the node is stale either way.
  VmdbResult ret = VMHSSnapshotBumpGeneration(ctx, info.vmPath.c_str());
  VMHSSnapshotRequestReload(ctx, opPath, ret < 0 ? ret : VMDB_S_OK, nullptr);
}

static void VMHSSnapshotSetMRU(VmdbCtx *ctx, const char *opPath) {
  VMHSSnapshotVMInfo info;
  if (!VMHSSnapshotUtilInfo(ctx, opPath, &info)) {
    return;
  }
  std::string op = opPath;
  int32 n = 4;
  if (Vmdb_GetInt(ctx, (op + "in/maxItems/").c_str(), &n) < 0) {
    n = 4;
  }
  // Position i of the list is uids[i], and 0 marks a position nobody filled. With maxItems 4 and
  // items at 0, 1, 3, 4 and -1 the list becomes {c, b, 0, a}; the last two are skipped. Zero or a
  // negative count gives an empty list, passed on as null.
  std::vector<int> uids(n > 0 ? (size_t)n : 0, 0);
  for (const std::string &item : VmdbText_Elements(ctx, op + "in/item/")) {
    int32 index = -1;
    int32 uid = 0;
    // The range test guards the write into uids: a negative index would turn into a huge size_t.
    // If two items name the same index, the later one wins.
    if (Vmdb_GetInt(ctx, (item + "index/").c_str(), &index) < 0 || index < 0 || index >= n) {
      continue;
    }
    if (Vmdb_GetInt(ctx, (item + "snapshotUID/").c_str(), &uid) >= 0) {
      uids[(size_t)index] = uid;
    }
  }
  // The library compacts the list it is given; the tree shows the list as asked.
  std::vector<int> stored = uids;
  SnapshotError err = Snapshot_SetMRU(info.cfgPath.c_str(), n, n > 0 ? stored.data() : nullptr);
  VMHSSnapshotPublishMRU(ctx, info.vmPath.c_str(), n, n > 0 ? uids.data() : nullptr);
  VMHSSnapshotUtilEndLib(ctx, opPath, err, VMDB_S_OK, kSetMRUPrefix);
}

static void VMHSSnapshotPoweredOffConsolidate(VmdbCtx *ctx, const char *opPath) {
  VMHSSnapshotVMInfo info;
  if (!VMHSSnapshotUtilInfo(ctx, opPath, &info)) {
    return;
  }
  if (info.PoweredOn()) {
    // The process owns the disks now; the consolidate waiting on this ends too.
    VMHSSnapshotUtilEnd(ctx, opPath, VMDB_E_BAD_STATE, nullptr);
    return;
  }
  // If the flag cannot be set, the library is not started; err stays at success and ret alone
  // carries the failure into the conversion below.
  VmdbResult ret = VMHSSnapshotAllowCancel(ctx, opPath);
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  if (ret >= 0) {
    err = Snapshot_Consolidate(info.cfgPath.c_str(), VMHSSnapshotProgress, ctx);
  }
  char *text = nullptr;
  ret = VMHSSnapshot_ErrorToVmdb(err, ret, &text, kConsolidatePrefix);
  // Raised and reloaded also after a failed or cancelled run, so a consolidation that stopped
  // partway is not left with the old view of the VM in the tree.
  VmdbResult bumped = VMHSSnapshotBumpGeneration(ctx, info.vmPath.c_str());
  // The first failure is kept: a failed bump shows only if the consolidation itself passed.
  if (ret >= 0 && bumped < 0) {
    ret = bumped;
  }
  VMHSSnapshotRequestReload(ctx, opPath, ret, text);
  free(text);
}

// ---- Clones

static VMHSSnapshotCloneFn vmhsSnapshotCloneHook = nullptr;

// The function set here replaces VMHSSnapshotDefaultClone and also switches off the metadata check
// made before it. Passing null brings both back.
void VMHSSnapshot_SetCloneHook(VMHSSnapshotCloneFn fn) {
  vmhsSnapshotCloneHook = fn;
}

// The caller owns the dictionary and frees it; null means the file could not be loaded, and the
// half-made dictionary is already gone.
static Dictionary *VMHSSnapshotLoadDict(const char *path) {
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path, DICT_LEVEL_SET)) {
    Dictionary_Free(dict);
    return nullptr;
  }
  return dict;
}

// Whether the VM's configuration names a metadata file of the automation
// library, which only that library can give a clone of its own.
static bool VMHSSnapshotNamesMetadata(const char *cfgPath) {
  Dictionary *dict = VMHSSnapshotLoadDict(cfgPath);
  bool names = false;
  if (dict != nullptr) {
    // Either key is enough. A key with an empty value counts as absent, and so does a
    // configuration that cannot be loaded: both give false, and the clone is tried.
    for (const char *key : {"extendedConfigFile", "quillonFile"}) {
      char *v = Dictionary_GetStringFmt(dict, nullptr, "%s", key);
      names = names || (v != nullptr && v[0] != '\0');
      free(v);
    }
  }
  Dictionary_Free(dict);
  return names;
}

// The clone's configuration: adapters on a private network of the source
// become bridged and start disconnected, so that the clone does not join it.
static bool VMHSSnapshotFixCloneCfg(const char *cfgPath, const char *newCfgPath) {
  if (!File_Exists(cfgPath) || !File_Exists(newCfgPath)) {
    return false;
  }
  Dictionary *dict = VMHSSnapshotLoadDict(newCfgPath);
  if (dict == nullptr) {
    return false;
  }
  bool changed = false;
  // Looks at adapters 0 to 3 and skips those not present, whose leftover settings stay as they
  // are.
  for (int i = 0; i < 4; i++) {
    if (!Dictionary_GetBoolFmt(dict, FALSE, "ethernet%d.present", i)) {
      continue;
    }
    char *type = Dictionary_GetStringFmt(dict, nullptr, "ethernet%d.connectionType", i);
    bool pvn = type != nullptr && strcasecmp(type, "pvn") == 0;
    free(type);
    if (pvn) {
      // Dictionary_Unset takes a finished key where the setters take a format, so the key is built
      // here; "ethernet3.pvnId" needs 16 of the 64 bytes with its end mark.
      char key[64];
      Dictionary_SetStringFmt(dict, "bridged", "ethernet%d.connectionType", i);
      snprintf(key, sizeof key, "ethernet%d.pvnId", i);
      Dictionary_Unset(dict, key);
      Dictionary_SetBoolFmt(dict, FALSE, "ethernet%d.startConnected", i);
      changed = true;
    }
  }
  // A clone without such an adapter is not written again, and that counts as success.
  bool ok = !changed || Dictionary_Write(dict, newCfgPath);
  Dictionary_Free(dict);
  return ok;
}

// Returns 0 for success and 1 for failure, with the reason in *err. If the clone was made but its
// configuration could not be fixed, it is deleted and 1 is returned while *err still says success;
// the caller has to allow for that pair.
static int VMHSSnapshotDefaultClone(const char *cfgPath, int uid, Bool linked,
                                    const char *newCfgPath, const char *displayName,
                                    SnapshotProgressFunc progress, void *progressData,
                                    SnapshotError *err) {
  *err = Snapshot_Clone(cfgPath, uid, linked, newCfgPath, displayName, progress, progressData);
  if (!Snapshot_IsSuccess(*err)) {
    return 1;
  }
  if (!VMHSSnapshotFixCloneCfg(cfgPath, newCfgPath)) {
    Log(VMHS_LOG "Cannot rewrite the clone %s\n", newCfgPath);
    char *parent = nullptr;
    Snapshot_DeleteVM(newCfgPath, &parent);
    free(parent);
    return 1;
  }
  return 0;
}

static void VMHSSnapshotClone(VmdbCtx *ctx, const char *opPath) {
  VMHSSnapshotVMInfo info;
  if (!VMHSSnapshotUtilInfo(ctx, opPath, &info)) {
    return;
  }
  std::string cmd = VMHSSnapshotUtilCmdOf(opPath);
  VMHSSetBusy(ctx, info.vmPath.c_str(), cmd.c_str(), TRUE);
  // Once the VM is marked busy, every return has to go through this lambda. It drops the mark
  // first, so a client that sees the command end also finds the VM free.
  auto end = [&](VmdbResult ret, const char *text) {
    VMHSSetBusy(ctx, info.vmPath.c_str(), cmd.c_str(), FALSE);
    VMHSSnapshotUtilEnd(ctx, opPath, ret, text);
  };
  std::string op = opPath;
  std::string newCfg = VmdbText_Get(ctx, op + "in/newCfgFilename/");
  std::string name = VmdbText_Get(ctx, op + "in/newDisplayname/");
  Bool createDir = TRUE;
  Bool linked = FALSE;
  int32 uid = 0;
  if (Vmdb_GetBool(ctx, (op + "in/createDir/").c_str(), &createDir) < 0) {
    createDir = TRUE;
  }
  if (Vmdb_GetBool(ctx, (op + "in/linked/").c_str(), &linked) < 0) {
    linked = FALSE;
  }
  if (Vmdb_GetInt(ctx, (op + "in/snapshotUID/").c_str(), &uid) < 0) {
    uid = 0;
  }
  if (newCfg.empty()) {
    end(VMDB_E_INVALID_ARG, nullptr);
    return;
  }
  VMHSSnapshotCloneFn clone = vmhsSnapshotCloneHook;
  if (clone == nullptr) {
    if (VMHSSnapshotNamesMetadata(info.cfgPath.c_str())) {
      // Without the automation library the clone would keep the source's
      // metadata file, and with it the source's identity.
      end(VMDB_E_NOT_IMPLEMENTED, nullptr);
      return;
    }
    clone = VMHSSnapshotDefaultClone;
  }
  // The folders this command makes, deepest first: a failed clone removes them.
  std::vector<std::string> made;
  // Has to run before the folders are made, as afterwards they would all look old. For
  // "/v/clones/one/clone.rux" with only "/v" present, made becomes "/v/clones/one", "/v/clones",
  // and the walk stops at "/v". The test slash > 0 keeps the root out.
  if (createDir) {
    std::string dir = newCfg;
    for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
         slash = dir.rfind('/')) {
      dir.resize(slash);
      if (File_IsDirectory(dir.c_str())) {
        break;
      }
      made.push_back(dir);
    }
    VmdbResult ret = VMHSUtilFileMakeParentDir(newCfg.c_str());
    if (ret < 0) {
      end(ret, nullptr);
      return;
    }
  }
  VmdbResult ret = VMHSSnapshotAllowCancel(ctx, opPath);
  if (ret < 0) {
    end(ret, nullptr);
    return;
  }
  // Preset to success so that a clone function that fails without giving a reason can be
  // recognised below.
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  int failed = clone(info.cfgPath.c_str(), uid, linked, newCfg.c_str(), name.c_str(),
                     VMHSSnapshotProgress, ctx, &err);
  if (failed == 0) {
    // The tree is published before the end, so the client finds it up to date when the command is
    // done.
    VMHSSnapshotPublishTree(ctx, info.vmPath.c_str(), nullptr);
    end(VMDB_S_OK, nullptr);
    return;
  }
  // A failure with a success code would convert to "done"; it gets an error code of its own here.
  if (Snapshot_IsSuccess(err)) {
    err = Snapshot_MakeError(SNAPSHOT_QUILLONFILE, 0);
  }
  // The order matters: a parent is empty only after its child is gone. Folders that existed before
  // the command are not in the list and stay.
  for (const std::string &dir : made) {
    if (!File_DeleteEmptyDirectory(dir.c_str())) {
      break; // not empty: the clone's own files are the library's to remove
    }
  }
  char *text = nullptr;
  ret = VMHSSnapshot_ErrorToVmdb(err, VMDB_S_OK, &text, kClonePrefix);
  end(ret, text);
  free(text);
}

// ---- Defragmentation

Bool VMHSSnapshot_Defragment(VmdbCtx *ctx, const char *opPath) {
  std::string op = opPath;
  std::string vmPath = VmdbText_Get(ctx, op + "in/vmPath/");
  // Paths of nodes end in a slash, and the fields are appended without one: "/vm/#1" becomes
  // "/vm/#1/".
  if (!vmPath.empty() && vmPath.back() != '/') {
    vmPath += '/';
  }
  // FALSE means the command was not touched and still belongs to the caller. Each return after
  // this one is TRUE, with the command already ended here, so the caller must not end it again.
  if (vmPath.empty() || !VMHSSnapshot_IsSupported(ctx, vmPath.c_str())) {
    return FALSE;
  }
  std::string node = VmdbText_Get(ctx, op + "in/node/");
  if (node.empty()) {
    VMHSSnapshotUtilEnd(ctx, opPath, VMDB_E_INVALID_ARG, nullptr);
    return TRUE;
  }
  int32 threshold = 0;
  if (Vmdb_GetInt(ctx, (op + "in/threshold/").c_str(), &threshold) < 0) {
    threshold = 0;
  }
  VMHSSnapshotVMInfo info;
  // Takes the VM's path instead of opPath, because this command names its VM in in/vmPath and need
  // not lie below that VM's node.
  VmdbResult ret = VMHSSnapshotGetVMInfo(ctx, vmPath.c_str(), &info);
  if (ret < 0) {
    VMHSSnapshotUtilEnd(ctx, opPath, ret, nullptr);
    return TRUE;
  }
  if (info.PoweredOn()) {
    VMHSSnapshotUtilEnd(ctx, opPath, VMDB_E_BAD_STATE, nullptr);
    return TRUE;
  }
  ret = VMHSSnapshotAllowCancel(ctx, opPath);
  SnapshotError err = Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  if (ret >= 0) {
    VMHSSavedPath saved(ctx);
    Vmdb_SetCurrentPath(ctx, opPath); // the progress callback's command
    err = Snapshot_Defragment(info.cfgPath.c_str(), node.c_str(), threshold, VMHSSnapshotProgress,
                              ctx);
  }
  VMHSSnapshotUtilEndLib(ctx, opPath, err, ret, kDefragPrefix);
  return TRUE;
}

// ---- The table

static const struct {
  const char *op;
  VMHSCmdHandler handler;
  // Set for the two commands that report progress and can be cancelled. A handler moved to a
  // worker that changes the configuration has to end through VMHSSnapshotRequestReload.
  bool worker;
} vmhsSnapshotUtilCmds[] = {
    {"getScreenshot", VMHSSnapshotGetScreenshot, false},
    {"checkMissingFiles", VMHSSnapshotCheckMissingFiles, false},
    {"supplyMissingFile", VMHSSnapshotSupplyMissingFile, false},
    {"snapshotSetMRU", VMHSSnapshotSetMRU, false},
    {"poweredOffConsolidate", VMHSSnapshotPoweredOffConsolidate, true},
    {"snapshotClone", VMHSSnapshotClone, true},
};

VmdbResult VMHSSnapshot_RegisterCallbacks(VMHSVMRecord *vm) {
  Bool imp = !VMHSIsSingleUser(vm->vmhs);
  VmdbResult ret = VMDB_S_OK;
  for (const auto &row : vmhsSnapshotUtilCmds) {
    // The first failure stops the loop and is returned; the rows registered before it are not
    // taken back here.
    ret = VMHSCmd_Register(vm->cmds, row.op, row.handler, nullptr, imp, row.worker, 0);
    if (ret < 0) {
      Log("VMHSSnapshot_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(ret));
      break;
    }
  }
  return ret;
}
