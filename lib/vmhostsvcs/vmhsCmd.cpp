// Command registries, the dispatcher and the worker threads, and the writers of
// command, request and job statuses. The dispatcher runs on the poll loop of the
// registry's context; a worker runs on a thread of its own with a clone of the
// instance context and is never joined: it counts itself out under the
// instance's worker lock, and VMHS_Exit waits for that count.
#include "lib/vmhostsvcs/vmhsCmd.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdbsecure/impersonate.h"
#include "lib/vmdbsecure/vmuserSecPolicy.h"
#include "lib/vmhostsvcs/vmhsInt.h"

// In bytes; the failure message divides by 1024 and so reports 1024 KB.
#define VMHS_WORKER_STACK (1024 * 1024)

// The dispatcher shows this text for VMDB_E_BAD_STATE, which VMHSWorker returns both at the worker
// limit and once the instance is exiting.
static const char kTooManyWorkers[] =
    "Too many concurrent operations in progress. Please try again later";

// One registered operation. Either handler or handlerWithArg is set; arg goes only to the latter.
// A worker record needs the plain handler, because a worker item has no place for an argument.
struct VMHSCmdRecord {
  VMHSCmdHandler handler = nullptr;
  VMHSCmdHandlerWithArg handlerWithArg = nullptr;
  bool worker = false;
  bool impersonate = false;
  std::string opPath;
  UPtr arg = 0;
};

// Holds the handlers and the context whose callback finds them. The callback keeps a raw pointer
// to this struct, so it must stay at its address while the context lives.
struct VMHSCmdRegistry {
  VmdbCtx *ctx = nullptr;
  VMHSState *vmhs = nullptr;
  // The parent of a command array ("<base>cmd/") -> operation name -> record.
  std::map<std::string, std::multimap<std::string, VMHSCmdRecord>> table;
};

// All that a worker thread needs, copied so that it outlives the dispatcher's strings. VMHSWorker
// owns it until the thread is created; from then on the thread frees it together with ctx.
struct VMHSWorkerItem {
  VmdbCtx *ctx = nullptr;
  std::string opPath;
  VMHSCmdHandler handler = nullptr;
  bool hasUser = false;
  std::string user;
  VMHSState *vmhs = nullptr;
};

static void VMHSCmdDispatch(void *cbData, void *cbId, VmdbChange *changes);

// Gives the registry its own clone of ownerCtx, with VMHSCmdDispatch as callback and the registry
// as its data. On failure everything is undone and *out stays NULL.
VmdbResult VMHSCmd_Init(VmdbCtx *ownerCtx, VMHSState *vmhs, VMHSCmdRegistry **out) {
  if (out == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  *out = nullptr;
  VMHSCmdRegistry *reg = new (std::nothrow) VMHSCmdRegistry;
  if (reg == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  reg->vmhs = vmhs;
  VmdbResult ret = Vmdb_CloneCtx(
      ownerCtx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH | VMDB_CLONE_POLL,
      &reg->ctx);
  if (ret >= 0) {
    ret = Vmdb_SetCtxParam(reg->ctx, VMDB_P_CALLBACK_FN, (UPtr)&VMHSCmdDispatch);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCtxParam(reg->ctx, VMDB_P_CALLBACK_CTX, (UPtr)reg);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCtxParam(reg->ctx, VMDB_P_NO_SELF_NOTIFY, TRUE);
  }
  if (ret < 0) {
    VMHSCmd_Exit(reg);
    return ret;
  }
  *out = reg;
  return VMDB_S_OK;
}

// The context goes first, because its callback holds the registry pointer. NULL is accepted.
void VMHSCmd_Exit(VMHSCmdRegistry *reg) {
  if (reg == nullptr) {
    return;
  }
  Vmdb_FreeCtx(reg->ctx);
  delete reg;
}

// Relative operation paths given to the register and lookup calls resolve against this path, so
// set it before registering with such paths.
VmdbResult VMHSCmd_SetCurrentPath(VMHSCmdRegistry *reg, const char *path) {
  if (reg == nullptr) {
    return VMDB_E_NULL;
  }
  return Vmdb_SetCurrentPath(reg->ctx, path);
}

// The key of an operation path's command array ("<base>cmd/") and the operation
// name.
static VmdbResult VMHSCmdKey(const char *absOpPath, std::string *key, std::string *name) {
  char leaf[VMDB_MAX_PATH];
  char parent[VMDB_MAX_PATH];
  VmdbResult ret = VmdbPath_GetLeaf(absOpPath, leaf);
  if (ret >= 0) {
    ret = VmdbPath_Join(absOpPath, "../../../", parent);
  }
  if (ret < 0) {
    return ret;
  }
  *key = parent;
  *name = leaf;
  return VMDB_S_OK;
}

// Files the record under its command array and operation name. The key leaves out the command
// element, so one registration serves every command later made in that array.
VmdbResult VMHSCmd_Register(VMHSCmdRegistry *reg, const char *opPath, VMHSCmdHandler handler,
                            VMHSCmdHandlerWithArg handlerWithArg, Bool impersonate, Bool worker,
                            UPtr arg) {
  if (reg == nullptr || opPath == nullptr) {
    return VMDB_E_BAD_POINTER;
  }
  char abs[VMDB_MAX_PATH];
  char array[VMDB_MAX_PATH];
  std::string key, name;
  VmdbResult ret = Vmdb_GetAbsPath(reg->ctx, opPath, abs);
  if (ret >= 0) {
    ret = VmdbPath_GetParent(abs, array);
  }
  if (ret >= 0) {
    ret = VMHSCmdKey(abs, &key, &name);
  }
  if (ret < 0) {
    Warning("VMHSCmd_Register: failed %s\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  auto &inner = reg->table[key];
  VMHSCmdRecord rec;
  rec.handler = handler;
  rec.handlerWithArg = handlerWithArg;
  rec.worker = worker != FALSE;
  rec.impersonate = impersonate != FALSE;
  rec.opPath = opPath;
  rec.arg = arg;
  auto it = inner.emplace(name, rec);
  // One callback on the "op/" node serves the whole array, so only the first record of a key
  // registers it; later ones just add a name to the map.
  if (inner.size() == 1) {
    ret = Vmdb_RegisterCallback(reg->ctx, array, VMDB_CB_CHANGE_LIST | VMDB_CB_DEFERRABLE, nullptr);
    if (ret < 0) {
      Warning("VMHSCmd_Register: failed %s\n", Vmdb_GetErrorText(ret));
      // Removing the key as well as the record lets a later attempt see an empty map again and
      // retry the callback. If the entry stayed, the next registration would find size 2 and never
      // register one.
      inner.erase(it);
      reg->table.erase(key);
      return ret;
    }
  }
  return VMDB_S_OK;
}

VmdbResult VMHSCmd_RegisterHandler(VMHSCmdRegistry *reg, const char *opPath, VMHSCmdHandler handler,
                                   Bool impersonate, Bool worker) {
  return VMHSCmd_Register(reg, opPath, handler, nullptr, impersonate, worker, 0);
}

// Always inline: the worker flag is fixed to FALSE because arg is passed on only by
// VMHSCmdRunInline.
VmdbResult VMHSCmd_RegisterHandlerWithArg(VMHSCmdRegistry *reg, const char *opPath,
                                          VMHSCmdHandlerWithArg handler, Bool impersonate,
                                          UPtr arg) {
  return VMHSCmd_Register(reg, opPath, nullptr, handler, impersonate, FALSE, arg);
}

// Takes an absolute path and returns a pointer into the table, or NULL when the path cannot be
// split or nothing is registered. The dispatcher copies the record before it runs a handler.
static const VMHSCmdRecord *VMHSCmdFind(VMHSCmdRegistry *reg, const char *absOpPath) {
  std::string key, name;
  if (VMHSCmdKey(absOpPath, &key, &name) < 0) {
    return nullptr;
  }
  auto outer = reg->table.find(key);
  if (outer == reg->table.end()) {
    return nullptr;
  }
  auto inner = outer->second.find(name);
  return inner == outer->second.end() ? nullptr : &inner->second;
}

// Resolves opPath just as registration does, so a relative path is found only under the same
// current path. The two outputs may be NULL and are written only when TRUE is returned.
Bool VMHSCmd_IsRegistered(VMHSCmdRegistry *reg, const char *opPath, Bool *impersonate,
                          Bool *worker) {
  char abs[VMDB_MAX_PATH];
  if (reg == nullptr || Vmdb_GetAbsPath(reg->ctx, opPath, abs) < 0) {
    return FALSE;
  }
  const VMHSCmdRecord *rec = VMHSCmdFind(reg, abs);
  if (rec == nullptr) {
    return FALSE;
  }
  if (impersonate != nullptr) {
    *impersonate = rec->impersonate;
  }
  if (worker != nullptr) {
    *worker = rec->worker;
  }
  return TRUE;
}

// ---- Workers

static void *VMHSWorkerMain(void *data) {
  VMHSWorkerItem *item = (VMHSWorkerItem *)data;
  Warning("VMHSWorkerMain started : thread id = %d: Path: %s\n", (int)gettid(),
          item->opPath.c_str());
  bool impersonating = item->hasUser && Impersonate_Begin(item->user.c_str(), nullptr);
  // The handler starts with its current path on the operation, so it can read the command's
  // arguments by relative paths.
  Vmdb_SetCurrentPath(item->ctx, item->opPath.c_str());
  item->handler(item->ctx, item->opPath.c_str());
  if (impersonating) {
    Impersonate_End();
  }
  // Taken out before the item is deleted, since the count below still needs the instance. The
  // context is freed before counting out, because after that the instance may be gone.
  VMHSState *vmhs = item->vmhs;
  Vmdb_FreeCtx(item->ctx);
  delete item;
  Warning("VMHSWorkerMain done : thread id = %d\n", (int)gettid());
  // Last: once counted out, the instance may be freed.
  std::lock_guard<std::mutex> guard(vmhs->workerLock);
  vmhs->workerCount--;
  return nullptr;
}

// Starts one detached thread for a command. Returns VMDB_E_BAD_STATE when no worker may start; on
// any failure the item and its context are freed here and the count is unchanged.
static VmdbResult VMHSWorker(VMHSState *vmhs, const char *opPath, const char *user,
                             VMHSCmdHandler handler) {
  VMHSWorkerItem *item = new VMHSWorkerItem;
  // Held from the limit check to the increment. Two callers can thus not both take the last place,
  // and a quick worker blocks on the lock until it has been counted in, so the count cannot drop
  // below its true value.
  std::lock_guard<std::mutex> guard(vmhs->workerLock);
  VmdbResult ret = Vmdb_CloneCtx(vmhs->ctx, VMDB_CLONE_USER, &item->ctx);
  if (ret < 0) {
    delete item;
    return ret;
  }
  // With a limit of 4, a fifth command is refused while four workers run. The exiting test keeps
  // new workers from starting while VMHS_Exit waits for the count to fall.
  if (vmhs->exiting || vmhs->workerCount >= vmhs->workerLimit) {
    Vmdb_FreeCtx(item->ctx);
    delete item;
    return VMDB_E_BAD_STATE;
  }
  item->opPath = opPath;
  item->handler = handler;
  item->hasUser = user != nullptr;
  item->user = user != nullptr ? user : "";
  item->vmhs = vmhs;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    Warning("Failed to initialize pthread_attr object.\n");
    ret = VMDB_E_FAIL;
  } else {
    if (pthread_attr_setstacksize(&attr, VMHS_WORKER_STACK) != 0) {
      Warning("Failed to set stack size to %d KB.\n", VMHS_WORKER_STACK / 1024);
      ret = VMDB_E_FAIL;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (ret >= 0 && pthread_create(&thread, &attr, VMHSWorkerMain, item) != 0) {
      Warning("Failed to create pthread.\n");
      ret = VMDB_E_FAIL;
    }
    pthread_attr_destroy(&attr);
  }
  // Reached with an error only when no thread was created, so the item is still owned here. After
  // a successful start it must not be touched, as the worker may already have deleted it.
  if (ret < 0) {
    Vmdb_FreeCtx(item->ctx);
    delete item;
    return ret;
  }
  vmhs->workerCount++;
  return VMDB_S_OK;
}

// ---- The dispatcher

static void VMHSCmdRunInline(VMHSCmdRegistry *reg, const VMHSCmdRecord &rec, const char *opPath,
                             const char *user) {
  // Runs the handler on the poll loop, so the loop waits until it returns. If the user cannot be
  // taken on, the command ends with an access error and the handler is not called.
  bool impersonating = false;
  if (user != nullptr) {
    impersonating = Impersonate_Begin(user, nullptr) != FALSE;
    if (!impersonating) {
      VMHSCmdSetError(reg->ctx, opPath, VMDB_E_ACCESS_DENIED, "%s",
                      Vmdb_GetErrorText(VMDB_E_ACCESS_DENIED));
      return;
    }
  }
  VmdbCtx *clone = nullptr;
  // The handler gets a clone, so moving its current path does not shift the path that relative
  // registrations resolve against.
  VmdbResult ret = Vmdb_CloneCtx(reg->ctx, VMDB_CLONE_USER, &clone);
  if (ret < 0) {
    Log("Cmd %s failed: %s\n", opPath, Vmdb_GetErrorText(ret));
    VMHSCmdSetError(reg->ctx, opPath, ret, "%s", Vmdb_GetErrorText(ret));
  } else {
    // Holds back the registry's deferrable callbacks while the handler runs, so a command made
    // meanwhile is not dispatched from inside this one. The matching FALSE must follow on every
    // way out.
    Vmdb_DeferCallbacks(reg->ctx, TRUE);
    Vmdb_SetCurrentPath(clone, opPath);
    if (rec.handlerWithArg != nullptr) {
      rec.handlerWithArg(clone, opPath, rec.arg);
    } else {
      rec.handler(clone, opPath);
    }
    Vmdb_DeferCallbacks(reg->ctx, FALSE);
    Vmdb_FreeCtx(clone);
  }
  // Going on would leave the whole process, and every later command, running as that user;
  // stopping is the only way out.
  if (impersonating && !Impersonate_End()) {
    Panic("Unable to revert from impersonation\n");
  }
}

// Turns each change that sets an "op/" node into a call. Setting "/vm/#1/cmd/#2/op/" to "powerOn"
// gives the operation path "/vm/#1/cmd/#2/op/powerOn/", which is looked up under "/vm/#1/cmd/" and
// "powerOn". Unregistered operations are passed over without a status.
static void VMHSCmdDispatch(void *cbData, void *, VmdbChange *changes) {
  VMHSCmdRegistry *reg = (VMHSCmdRegistry *)cbData;
  VmdbDb *db = Vmdb_GetDb(reg->ctx);
  for (VmdbChange *c = changes; c != nullptr; c = c->next) {
    size_t len = c->path != nullptr ? strlen(c->path) : 0;
    // The callback also reports other changes. The length test keeps the suffix comparison from
    // reading before the start of a short path, and an empty value names no operation.
    if (c->action != VMDB_ACTION_SET || len < 4 || strcmp(c->path + len - 4, "/op/") != 0 ||
        c->value == nullptr || c->value[0] == '\0') {
      continue;
    }
    char cnx[VMDB_MAX_PATH];
    if (VmdbCnx_GetMountCnxPath(db, c->path, cnx) == VMDB_S_OK) {
      continue; // the peer that owns the mount serves it
    }
    char opPath[VMDB_MAX_PATH];
    // The slash makes the operation name a node path, the form in which VMHSCmdKey splits
    // registered paths too.
    std::string rel = std::string(c->value) + "/";
    if (VmdbPath_Join(c->path, rel.c_str(), opPath) < 0) {
      continue;
    }
    const VMHSCmdRecord *found = VMHSCmdFind(reg, opPath);
    if (found == nullptr) {
      continue;
    }
    VMHSCmdRecord rec = *found; // a handler may register more
    char *user = nullptr;
    char elem[VMDB_MAX_PATH];
    // A command made in this process runs as the process; one from a peer runs
    // as its sender, and not at all when the sender cannot be found.
    if (rec.impersonate && VmdbPath_Join(opPath, "../../", elem) >= 0 &&
        Vmdb_IsLocalCmd(elem) == 0 && VMHSGetCmdUser(reg->ctx, elem, &user) < 0) {
      VMHSCmdSetError(reg->ctx, opPath, VMDB_E_ACCESS_DENIED, "%s",
                      Vmdb_GetErrorText(VMDB_E_ACCESS_DENIED));
      continue;
    }
    if (rec.worker) {
      VmdbResult ret = VMHSWorker(reg->vmhs, opPath, user, rec.handler);
      // No handler will run to finish this command, so its error status is written here; otherwise
      // its sender would wait without an answer.
      if (ret < 0) {
        const char *text = ret == VMDB_E_BAD_STATE ? kTooManyWorkers : Vmdb_GetErrorText(ret);
        Log("Cmd %s failed: %s\n", opPath, text);
        VMHSCmdSetError(reg->ctx, opPath, ret, "%s", text);
      }
    } else {
      VMHSCmdRunInline(reg, rec, opPath, user);
    }
    // The worker item holds its own copy of the name, so this is fine even while the worker still
    // runs.
    free(user);
  }
}

// ---- Status writers

// Opens a transaction unless one is open; TRUE when it opened one.
static bool VMHSCmdBegin(VmdbCtx *ctx, VmdbResult *ret) {
  if (!Vmdb_NotInTransaction(ctx)) {
    *ret = VMDB_S_OK;
    return false;
  }
  *ret = Vmdb_BeginTransaction(ctx);
  return *ret >= 0;
}

// The command element of an operation path.
static VmdbResult VMHSCmdElem(VmdbCtx *ctx, const char *opPath, char *elem) {
  char abs[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetAbsPath(ctx, opPath, abs);
  return ret < 0 ? ret : VmdbPath_Join(abs, "../../", elem);
}

// Writes the status of a command element in one transaction, its own or the caller's. An ordinary
// write error is returned after a rollback of its own transaction; a transaction that cannot be
// opened, committed or dropped stops the process. code and text count only for errors, percent
// only for progress.
VmdbResult VMHSCmdSetStatus(VmdbCtx *ctx, const char *opPath, int kind, VmdbResult code,
                            const char *text, int32 percent) {
  VmdbResult ret;
  bool opened = VMHSCmdBegin(ctx, &ret);
  if (ret < 0) {
    Panic("VMHSCmdSetStatus: cannot open a transaction: %s\n", Vmdb_GetErrorText(ret));
  }
  // Saved because the writes below use relative paths, while handlers go on using their own
  // current path after reporting progress.
  char saved[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  if (Vmdb_GetCurrentPath(ctx, saved) < 0) {
    Panic("VMHSCmdSetStatus: no current path\n");
  }
  // opPath may be relative to the current path, so the element is worked out before that path is
  // moved.
  ret = VMHSCmdElem(ctx, opPath, elem);
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, elem);
  }
  if (ret >= 0) {
    switch (kind) {
    case VMHS_CMD_DONE:
      ret = Vmdb_Set(ctx, "status/", "done");
      if (ret >= 0) {
        ret = Vmdb_LocalArrayUnset(ctx, elem, FALSE);
      }
      break;
    case VMHS_CMD_PROGRESS:
      ret = Vmdb_Set(ctx, "status/", "inProgress");
      if (ret >= 0) {
        ret = Vmdb_SetInt(ctx, "status/inProgress/percentDone/", percent);
      }
      break;
    case VMHS_CMD_ERROR:
      ret = Vmdb_Set(ctx, "status/", "error");
      if (ret >= 0) {
        ret = Vmdb_SetInt(ctx, "status/error/errCode/", code);
      }
      if (ret >= 0) {
        ret = Vmdb_Set(ctx, "status/error/errMsg/", text != nullptr ? text : "");
      }
      if (ret >= 0) {
        ret = Vmdb_LocalArrayUnset(ctx, elem, FALSE);
      }
      break;
    default:
      NOT_REACHED();
    }
  }
  if (ret >= 0) {
    // Inside a caller's transaction nothing is committed here: the status appears only when the
    // caller commits.
    if (opened) {
      VmdbResult end = Vmdb_EndTransaction(ctx, TRUE);
      if (end < 0) {
        Panic("VMHSCmdSetStatus: commit failed: %s\n", Vmdb_GetErrorText(end));
      }
    }
    if (Vmdb_SetCurrentPath(ctx, saved) < 0) {
      Panic("VMHSCmdSetStatus: cannot restore the current path\n");
    }
    return VMDB_S_OK;
  }
  Warning("VMHSCmdSetStatus: failed. VMDB error = %d.\n", ret);
  // Only an own transaction is dropped. In a caller's transaction the writes already made remain,
  // and the caller has to decide on the returned error.
  if (opened && Vmdb_EndTransaction(ctx, FALSE) < 0) {
    Panic("VMHSCmdSetStatus: cannot drop the transaction\n");
  }
  Vmdb_SetCurrentPath(ctx, saved);
  return ret;
}

VmdbResult VMHSCmdSetDone(VmdbCtx *ctx, const char *opPath) {
  return VMHSCmdSetStatus(ctx, opPath, VMHS_CMD_DONE, 0, nullptr, 0);
}

// Formats into a fixed buffer, so text beyond 1023 bytes is cut off. Pass foreign text through
// "%s", as the callers here do, since a percent sign in it would otherwise be read as a format.
VmdbResult VMHSCmdSetError(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *fmt,
                           ...) {
  char text[1024];
  memset(text, 0, sizeof text);
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return VMHSCmdSetStatus(ctx, opPath, VMHS_CMD_ERROR, code, text, 0);
}

// For handlers that give up: logs the text and writes it as the command's error. The return value
// tells whether the status was written, not the code passed in.
VmdbResult VMHSCmdFailed(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text) {
  Log("Cmd %s failed: %s\n", opPath, text);
  return VMHSCmdSetError(ctx, opPath, code, "%s", text);
}

// Resolves the path held in a changed value. One starting with "/" is taken as it is; any other is
// joined to the changed node, so "../req/#2/" set at "/vm/#1/new/" gives "/vm/#1/req/#2/". An
// empty result means no usable request.
std::string VMHSRequestOf(const VmdbChange *c) {
  if (c->value == nullptr || c->value[0] == '\0') {
    return "";
  }
  if (c->value[0] == '/') {
    return c->value;
  }
  char out[VMDB_MAX_PATH];
  return VmdbPath_Join(c->path, c->value, out) >= 0 ? out : "";
}

// May be called repeatedly; the status stays "inProgress", a word VMHSSetCmdResult still replaces
// with a final one.
VmdbResult VMHSCmdSetProgress(VmdbCtx *ctx, const char *opPath, int32 percent) {
  return VMHSCmdSetStatus(ctx, opPath, VMHS_CMD_PROGRESS, 0, nullptr, percent);
}

// Ends a transaction opened by a result writer: commit on success, else drop.
static VmdbResult VMHSCmdEnd(VmdbCtx *ctx, bool opened, VmdbResult ret) {
  // Without an own transaction the result goes back untouched, and the caller's commit or rollback
  // settles the writes. Otherwise the first error wins over the result of ending the transaction.
  if (!opened) {
    return ret;
  }
  VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
  return ret < 0 ? ret : end;
}

// The status word at path "status/" of the current node; empty when unset.
static std::string VMHSCmdStatusWord(VmdbCtx *ctx) {
  char word[VMDB_MAX_PATH];
  if (Vmdb_Get(ctx, "status/", word, sizeof word) != VMDB_S_OK) {
    return "";
  }
  return word;
}

// Gives a command its final status unless it already has one. Unlike VMHSCmdSetStatus it leaves
// the context's current path on the command element.
VmdbResult VMHSSetCmdResult(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text) {
  VmdbResult ret;
  bool opened = VMHSCmdBegin(ctx, &ret);
  char elem[VMDB_MAX_PATH];
  if (ret >= 0) {
    ret = VMHSCmdElem(ctx, opPath, elem);
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, elem);
  }
  if (ret >= 0) {
    std::string word = VMHSCmdStatusWord(ctx);
    // The first final result wins: a late success cannot hide an error the handler has already
    // reported.
    if (!word.empty() && word != "inProgress") {
      return VMHSCmdEnd(ctx, opened, ret); // already final
    }
    if (code != 0) {
      ret = Vmdb_Set(ctx, "status/", "error");
      if (ret >= 0) {
        ret = Vmdb_SetInt(ctx, "status/error/errCode/", code);
      }
      if (ret >= 0 && text != nullptr) {
        ret = Vmdb_Set(ctx, "status/error/errMsg/", text);
      }
    } else {
      ret = Vmdb_Set(ctx, "status/", "done");
    }
  }
  return VMHSCmdEnd(ctx, opened, ret);
}

// Finishes a job. Only a negative code is an error, so 1 still gives "done". Jobs say "progress"
// where commands say "inProgress", and keep the error in "id" and "text". The current path stays
// on the job.
VmdbResult VMHSSetJobResult(VmdbCtx *ctx, const char *jobPath, VmdbResult code, const char *text) {
  VmdbResult ret;
  bool opened = VMHSCmdBegin(ctx, &ret);
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, jobPath);
  }
  if (ret >= 0) {
    std::string word = VMHSCmdStatusWord(ctx);
    if (word.empty() || word == "progress") {
      if (code < 0) {
        ret = Vmdb_Set(ctx, "status/", "error");
        if (ret >= 0) {
          ret = Vmdb_SetInt(ctx, "status/error/id/", code);
        }
        if (ret >= 0 && text != nullptr) {
          ret = Vmdb_Set(ctx, "status/error/text/", text);
        }
      } else {
        ret = Vmdb_Set(ctx, "status/", "done");
      }
    }
  }
  if (ret >= 0) {
    // Done even when the status was already final, so a finished job does not keep its "run/"
    // node.
    ret = Vmdb_Unset(ctx, "run/");
  }
  return VMHSCmdEnd(ctx, opened, ret);
}

// Finishes a request; negative codes are errors, all others "done". Which error fields are written
// depends on the code. The current path is left on the request.
VmdbResult VMHSSetReqResult(VmdbCtx *ctx, const char *reqPath, VmdbResult code, const char *text) {
  VmdbResult ret;
  bool opened = VMHSCmdBegin(ctx, &ret);
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, reqPath);
  }
  if (ret < 0) {
    return VMHSCmdEnd(ctx, opened, ret);
  }
  std::string word = VMHSCmdStatusWord(ctx);
  // A request that is already final keeps its status, and "new/" is left alone too, as it may by
  // now serve another request.
  if (!word.empty() && word != "progress") {
    if (opened) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    return VMDB_S_OK;
  }
  if (code < 0) {
    ret = Vmdb_Set(ctx, "status/", "error");
    char *msg = nullptr;
    if (ret >= 0) {
      switch (code) {
      case VMDB_E_MESSAGE:
        // A message error has the word "errorText" as its id, not a number, so readers of "id"
        // must expect both forms. The text is written even when empty.
        ret = Vmdb_Set(ctx, "status/error/id/", "errorText");
        if (ret >= 0) {
          ret = Vmdb_Set(ctx, "status/error/text/", text != nullptr ? text : "");
        }
        break;
      case VMDB_E_LAUNCH_FAILED:
      case VMDB_E_CONNECT_FAILED:
        ret = Vmdb_SetInt(ctx, "status/error/id/", code);
        // These two codes get a fixed explanation; the caller's text is not used. Msg_Format's
        // result is freed below on success and failure alike.
        msg = code == VMDB_E_LAUNCH_FAILED
                  ? Msg_Format("@&!*@*@(msg.vmhs.vmCannotStart)The virtual machine could not "
                               "start. Make sure %s is installed correctly and you have rights "
                               "to run the software and access all directories it uses, "
                               "including directories in which the software is installed, "
                               "directories containing the virtual disk and configuration "
                               "files, and directories for temporary files.",
                               "Qorvex Tarnwell")
                  : Msg_Format("@&!*@*@(msg.vmhs.vmCannotConnect)%s cannot connect to the "
                               "virtual machine. Make sure you have rights to run the program "
                               "and access all directories it uses and rights to access all "
                               "directories for temporary files.",
                               "Qorvex Tarnwell");
        if (ret >= 0 && msg != nullptr && msg[0] != '\0') {
          ret = Vmdb_Set(ctx, "status/error/text/", msg);
        }
        free(msg);
        break;
      default:
        ret = Vmdb_SetInt(ctx, "status/error/id/", code);
        if (ret >= 0 && text != nullptr) {
          ret = Vmdb_Set(ctx, "status/error/text/", text);
        }
        break;
      }
    }
  } else {
    ret = Vmdb_Set(ctx, "status/", "done");
  }
  if (ret >= 0) {
    // Relative to the request: for "<base>req/#3/" this removes "<base>new/". It shares the
    // transaction with the status, so both changes appear together.
    ret = Vmdb_Unset(ctx, "../../new/");
  }
  return VMHSCmdEnd(ctx, opened, ret);
}

// ---- Busy marks and the execution state

VmdbResult VMHSSetBusy(VmdbCtx *ctx, const char *vmPath, const char *cmdPath, Bool set) {
  // Each command has its own mark, named by a hash of its path, so several can keep a VM busy at
  // once. Clearing must pass the very path used for setting, or the mark stays.
  char *id = VMHSHashString(cmdPath);
  if (id == nullptr) {
    return VMDB_E_NO_MEMORY;
  }
  std::string mark = std::string(vmPath) + "vmhsBusy/#" + id + "/";
  free(id);
  VmdbResult ret;
  bool opened = VMHSCmdBegin(ctx, &ret);
  if (ret >= 0) {
    if (set) {
      char leaf[VMDB_MAX_PATH];
      // Only the operation name is stored: a path ending in "op/powerOn/" leaves "powerOn" as
      // "cmdName".
      ret = VmdbPath_GetLeaf(cmdPath, leaf);
      if (ret >= 0) {
        ret = Vmdb_Set(ctx, (mark + "cmdName/").c_str(), leaf);
      }
    } else {
      ret = Vmdb_Unset(ctx, mark.c_str());
    }
  }
  ret = VMHSCmdEnd(ctx, opened, ret);
  if (ret < 0) {
    Log("VMHSSetBusy failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

// VMDB_S_OK means busy and VMDB_S_FALSE means no marks. Both count as success, so compare with
// VMDB_S_OK instead of testing for ret >= 0.
VmdbResult VMHSIsBusy(VmdbCtx *ctx, const char *vmPath) {
  char first[VMDB_MAX_PATH];
  std::string marks = std::string(vmPath) + "vmhsBusy/#";
  VmdbResult ret = Vmdb_GetNextSibling(ctx, marks.c_str(), first);
  if (ret < 0) {
    return ret;
  }
  return ret == VMDB_S_OK ? VMDB_S_OK : VMDB_S_FALSE;
}

// Returns 0 for powered off, 1 for powered on and 2 for suspended. A failed read counts as powered
// off, as for a VM whose process has published no state. Any other word stops at NOT_REACHED, so a
// new state must be added here first.
int VMHSGetExecState(VmdbCtx *ctx, const char *vmPath) {
  char word[VMDB_MAX_PATH];
  std::string path = std::string(vmPath) + "rux/execState/val/";
  if (Vmdb_Get(ctx, path.c_str(), word, sizeof word) < 0) {
    return 0;
  }
  if (strcmp(word, "poweredOff") == 0) {
    return 0;
  }
  if (strcmp(word, "poweredOn") == 0) {
    return 1;
  }
  if (strcmp(word, "suspended") == 0) {
    return 2;
  }
  NOT_REACHED();
}

// ---- Who sent a command

static VmdbResult VMHSCmdAuth(VmdbCtx *ctx, const char *cmdPath, bool session, char **out) {
  *out = nullptr;
  // pair[0] is the sender's session and pair[1] a name the command asks to act for. The name is
  // honoured only when the session's user is an administrator. If session "s7" belongs to an
  // administrator and the name is "bob", both lookups give "bob"; for an ordinary user they give
  // that user's name or "s7". The caller frees *out.
  char *pair[2] = {nullptr, nullptr};
  VmdbResult ret = Vmdb_GetCmdAuthInfo(ctx, nullptr, cmdPath, pair);
  if (ret < 0 || ret == VMDB_S_NOT_FOUND) {
    if (session) {
      Log(VMHS_LOG "GetCmdSession: Command auth info failed on: %s\n", cmdPath);
    } else {
      Log(VMHS_LOG "Command auth info failed on: %s\n", cmdPath);
    }
    free(pair[0]);
    free(pair[1]);
    return VMDB_E_INVALID_ARG;
  }
  VmdbSecPolicy *policy = Vmdb_GetSecPolicy(Vmdb_GetDb(ctx));
  // With a security policy the session is looked up to find its user. Without one, pair[0] is
  // itself taken as the user name.
  char *sessionUser = policy != nullptr && pair[0] != nullptr
                          ? VmuSP_GetUsername(policy, pair[0])
                          : (pair[0] != nullptr ? strdup(pair[0]) : nullptr);
  // Without a policy nobody counts as administrator, so a name in pair[1] is then ignored.
  bool admin = policy != nullptr && sessionUser != nullptr &&
               VmuSP_IsAdminUser(policy, sessionUser);
  if (pair[1] != nullptr && admin) {
    *out = strdup(pair[1]);
  } else if (session) {
    *out = pair[0] != nullptr ? strdup(pair[0]) : nullptr;
  } else {
    *out = sessionUser != nullptr ? strdup(sessionUser) : nullptr;
  }
  free(sessionUser);
  free(pair[0]);
  free(pair[1]);
  return VMDB_S_OK;
}

// The name the dispatcher hands to impersonation. It comes from the command element, not the
// operation path below it.
VmdbResult VMHSGetCmdUser(VmdbCtx *ctx, const char *cmdPath, char **user) {
  return VMHSCmdAuth(ctx, cmdPath, false, user);
}

// Differs from VMHSGetCmdUser only when no administrator acts for someone else: it then returns
// the session as sent instead of the user behind it.
VmdbResult VMHSGetCmdSession(VmdbCtx *ctx, const char *cmdPath, char **session) {
  return VMHSCmdAuth(ctx, cmdPath, true, session);
}
