// Working copies: begin, discard and commit, the linking of child handles into
// an edit, and the commit's state machine with the types' hooks.
//
// References: a copy holds one on the handle it edits and the edited handle
// one on its copy; the client holds the one BeginEdit gave. Locks: the copy's
// first, then the edited handle's.
//
// A commit runs 2 (commit requested: the type's commit hook) -> 3 (saving: the
// copy's file into the edited one's, the reload, the save) -> 4 (finishing:
// the after-commit hook, then the discard hook) and always ends in the same
// clean-up, which sets both handles idle again and completes the job. A hook
// that goes on asynchronously re-enters with its result.
#include <cstdlib>
#include <cstring>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "lib/file/fileIO.h"
#include "lib/misc/panic.h"
#include "lib/vmdb/vmdb.h"

// The reload's extra handle in the commit's result.
#define QUILLON_PROP_JOB_RELOAD_HANDLE 63025

static Bool QuillonWorkingCopyIsPersistable(const QuillonHandleRecord *rec) {
  const QuillonHandleTypeInfo *info = QuillonHandleType_GetInfo(rec->type);
  return info != NULL && (info->flags & QUILLON_TYPE_PERSISTABLE) != 0;
}

// The two link references and the links, as BeginEdit and LinkWorkingCopy set
// them; both records are locked by the caller.
static void QuillonWorkingCopyLink(QuillonHandleRecord *edited, QuillonHandleRecord *copy) {
  copy->editedHandle = edited;
  copy->isWorkingCopy = TRUE;
  copy->editState = QUILLON_EDIT_EDITING;
  QuillonHandle_AddRef(edited->id);
  edited->workingCopy = copy;
  QuillonHandle_AddRef(copy->id);
}

// The copy of the edited handle's database context: its user, callbacks,
// current path and poll registration, its wait function, and a transaction
// that the commit or the discard ends.
static QuillonErrorCode QuillonWorkingCopyCloneCtx(QuillonHandleRecord *edited,
                                                   QuillonHandleRecord *copy) {
  VmdbCtx *ctx = NULL;
  if (Vmdb_CloneCtx(edited->vmdbCtx,
                    VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH | VMDB_CLONE_POLL,
                    &ctx) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  UPtr wait = 0;
  if (Vmdb_GetCtxParam(edited->vmdbCtx, VMDB_P_WAIT_FN, &wait) >= 0 && wait != 0) {
    Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, wait);
  }
  copy->vmdbCtx = ctx; // the copy owns its lock, so the record frees it
  return Vmdb_BeginTransaction(ctx) < 0 ? QUILLON_VMDB_ERROR : QUILLON_OK;
}

QuillonErrorCode QuillonHandle_BeginEdit(QuillonHandle handle, int32 options,
                                         QuillonHandle *copyOut) {
  (void)options;
  if (copyOut == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *copyOut = 0;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  if (rec->isWorkingCopy) {
    err = QUILLON_HANDLE_IS_WORKING_COPY;
  } else if (rec->workingCopy != NULL || rec->editState != QUILLON_EDIT_IDLE) {
    err = QUILLON_HANDLE_WORKING_COPY_EXISTS;
  } else if ((err = QuillonFile_CheckAccess(rec->file, FILEIO_ACCESS_WRITE)) != QUILLON_OK) {
    // missing or not writable
  } else if (!QuillonWorkingCopyIsPersistable(rec)) {
    err = QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE;
  }
  if (err != QUILLON_OK) {
    QuillonHandle_Unlock(rec);
    return err;
  }

  QuillonFile *file = NULL;
  err = QuillonFile_Create(QuillonFile_GetHost(rec->file), NULL,
                           rec->file != NULL ? QuillonFile_GetObjectKind(rec->file) : rec->type,
                           &file);
  if (err == QUILLON_OK && rec->file != NULL) {
    err = QuillonFile_CopyFrom(file, rec->file);
  }
  if (err != QUILLON_OK) {
    QuillonFile_Release(file);
    QuillonHandle_Unlock(rec);
    return err;
  }

  QuillonHandleRecord *parentCopy = rec->parent != NULL ? rec->parent->workingCopy : NULL;
  QuillonHandle copyId = 0;
  QuillonHandleRecord *copy = QuillonHandle_Alloc(rec->type, file, parentCopy, &copyId);
  QuillonFile_Release(file); // the copy holds its own
  if (copy == NULL) {
    QuillonHandle_Unlock(rec);
    return QUILLON_TOO_MANY_HANDLES;
  }

  Bool linked = FALSE;
  if (rec->vmdbCtx != NULL) {
    if (rec->parent == NULL) {
      err = QuillonWorkingCopyCloneCtx(rec, copy);
    }
    if (err == QUILLON_OK && rec->vmdbPath != NULL) {
      copy->vmdbPath = Util_SafeStrdup(rec->vmdbPath);
    }
  }
  if (err == QUILLON_OK) {
    QuillonHandle_Lock(copy);
    QuillonWorkingCopyLink(rec, copy);
    QuillonHandle_Unlock(copy);
    linked = TRUE;
    if (rec->ops->beginEdit != NULL) {
      err = rec->ops->beginEdit(rec, copy);
    }
  }
  if (err != QUILLON_OK) {
    if (linked) {
      rec->workingCopy = NULL;
      copy->editedHandle = NULL;
      QuillonHandle_Release(copyId);
      QuillonHandle_Release(rec->id);
    }
    QuillonHandle_Release(copyId); // destroys it once the locks are let go
    QuillonHandle_Unlock(rec);
    return err;
  }
  QuillonHandle_Unlock(rec);
  *copyOut = copyId;
  return QUILLON_OK;
}

QuillonErrorCode QuillonHandle_LinkWorkingCopy(QuillonHandle edited, QuillonHandle copy) {
  QuillonHandleRecord *editedRec = NULL;
  if (edited != 0) {
    editedRec = QuillonHandle_Lookup(edited, QUILLON_LOOKUP_OPEN, NULL);
    if (editedRec == NULL) {
      return QUILLON_INVALID_ARG;
    }
  }
  QuillonHandleRecord *copyRec = QuillonHandle_Lookup(copy, QUILLON_LOOKUP_OPEN, NULL);
  if (copyRec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (editedRec != NULL) {
    QuillonHandle_Lock(editedRec);
  }
  QuillonHandle_Lock(copyRec);
  QuillonErrorCode err = QUILLON_OK;
  if (editedRec != NULL && editedRec->workingCopy != NULL) {
    err = QUILLON_HANDLE_WORKING_COPY_EXISTS;
  } else if (editedRec != NULL) {
    QuillonWorkingCopyLink(editedRec, copyRec);
  } else {
    copyRec->isWorkingCopy = TRUE;
    copyRec->editState = QUILLON_EDIT_EDITING;
    copyRec->editedHandle = NULL;
  }
  QuillonHandle_Unlock(copyRec);
  if (editedRec != NULL) {
    QuillonHandle_Unlock(editedRec);
  }
  return err;
}

QuillonErrorCode QuillonHandle_DiscardEdit(QuillonHandle copy) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  if (!rec->isWorkingCopy || rec->editState != QUILLON_EDIT_EDITING) {
    QuillonHandle_Unlock(rec);
    return QUILLON_HANDLE_NOT_EDITING;
  }
  QuillonErrorCode result = QUILLON_OK;
  if (rec->parent == NULL && rec->vmdbCtx != NULL && Vmdb_EndTransaction(rec->vmdbCtx, FALSE) < 0) {
    result = QUILLON_VMDB_ERROR;
  }
  QuillonHandleRecord *edited = rec->editedHandle;
  if (edited != NULL) {
    QuillonHandle_Lock(edited);
    edited->workingCopy = NULL;
    QuillonHandle_Release(rec->id);
    QuillonHandle_Release(edited->id);
  }
  if (rec->ops->discard != NULL) {
    rec->ops->discard(rec);
  }
  rec->editedHandle = NULL;
  rec->editState = QUILLON_EDIT_IDLE;
  if (edited != NULL) {
    QuillonHandle_Unlock(edited);
  }
  QuillonHandle_Unlock(rec);
  QuillonHandle_Close(copy);
  return result;
}

void QuillonHandle_CommitEdit(QuillonHandle copy, int32 options, QuillonHandle job) {
  (void)options;
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  if (!rec->isWorkingCopy || rec->editedHandle == NULL || rec->editState != QUILLON_EDIT_EDITING) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if ((err = QuillonFile_CheckAccess(rec->editedHandle->file, FILEIO_ACCESS_WRITE)) !=
             QUILLON_OK) {
    // missing or not writable
  } else if (!QuillonWorkingCopyIsPersistable(rec)) {
    err = QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE;
  }
  if (err != QUILLON_OK) {
    QuillonHandle_Unlock(rec);
    QuillonJob_Complete(job, 0, err);
    return;
  }
  QuillonHandle_AddRef(job);
  QuillonHandle_Release(rec->commitJob);
  rec->commitJob = job;
  rec->busyFlags |= QUILLON_HANDLE_BUSY_COMMIT;
  QuillonHandleRecord *edited = rec->editedHandle;
  QuillonHandle_Lock(edited);
  edited->busyFlags |= QUILLON_HANDLE_BUSY_COMMIT;
  QuillonHandle_Unlock(edited);
  rec->editState = QUILLON_EDIT_COMMIT_REQUESTED;
  rec->commitHookPending = TRUE;
  QuillonHandle_RunCommit(rec, QUILLON_OK);
  QuillonHandle_Unlock(rec);
}

// Both handles idle again, the job completed with the edited handle, and the
// links and their references gone. The locks are the caller's.
static void QuillonWorkingCopyCleanUp(QuillonHandleRecord *copy, QuillonHandleRecord *edited,
                                      QuillonErrorCode error, QuillonHandle extra) {
  copy->busyFlags &= ~QUILLON_HANDLE_BUSY_COMMIT;
  copy->editState = QUILLON_EDIT_IDLE;
  QuillonHandle_NotifyEvent(copy, QUILLON_EVENT_PROPERTIES_CHANGED, 0);
  if (edited != NULL) {
    edited->busyFlags &= ~QUILLON_HANDLE_BUSY_COMMIT;
    edited->editState = QUILLON_EDIT_IDLE;
    QuillonHandle_NotifyEvent(edited, QUILLON_EVENT_PROPERTIES_CHANGED, 0);
    if (edited->workingCopy == copy) {
      edited->workingCopy = NULL;
      QuillonHandle_Release(copy->id);
    }
  }
  QuillonHandle job = copy->commitJob;
  copy->commitJob = 0;
  if (job != 0) {
    QuillonJob_CompleteWithHandle(job, edited != NULL ? edited->id : 0, error,
                                  QUILLON_PROP_JOB_RELOAD_HANDLE, extra);
    QuillonHandle_Release(job);
  }
  if (edited != NULL) {
    copy->editedHandle = NULL;
    QuillonHandle_Release(edited->id);
  }
  QuillonHandle_Release(extra);
}

void QuillonHandle_RunCommit(QuillonHandleRecord *copy, QuillonErrorCode error) {
  QuillonHandle_Lock(copy);
  QuillonHandleRecord *edited = copy->editedHandle;
  if (edited != NULL) {
    QuillonHandle_Lock(edited);
  }
  QuillonHandle extra = 0;
  QuillonErrorCode err = error;
  Bool cleanUp = err != QUILLON_OK;
  Bool stop = FALSE;
  while (!cleanUp && !stop) {
    switch (copy->editState) {
    case QUILLON_EDIT_COMMIT_REQUESTED: {
      copy->editState = QUILLON_EDIT_SAVING;
      if (copy->commitHookPending && copy->ops->commit != NULL) {
        copy->commitHookPending = FALSE;
        Bool async = FALSE;
        err = copy->ops->commit(copy, TRUE, &async);
        cleanUp = err != QUILLON_OK;
        stop = !cleanUp && async;
      }
      copy->commitHookPending = FALSE;
      break;
    }
    case QUILLON_EDIT_SAVING:
      if (edited == NULL) {
        stop = TRUE;
        break;
      }
      err = QuillonFile_CopyFrom(edited->file, copy->file);
      if (err == QUILLON_OK && edited->ops->reload != NULL) {
        edited->ops->reload(edited, &extra);
      }
      if (err == QUILLON_OK) {
        err = QuillonFile_Save(edited->file);
      }
      if (err != QUILLON_OK) {
        cleanUp = TRUE;
        break;
      }
      copy->editState = QUILLON_EDIT_FINISHING;
      if (copy->ops->afterCommit != NULL) {
        err = copy->ops->afterCommit(copy);
        cleanUp = err != QUILLON_OK;
        stop = !cleanUp;
      }
      break;
    case QUILLON_EDIT_FINISHING:
      if (copy->ops->discard != NULL) {
        copy->ops->discard(copy);
      }
      err = QUILLON_OK;
      cleanUp = TRUE;
      break;
    default:
      stop = TRUE;
      break;
    }
  }
  if (cleanUp) {
    // A commit that failed is over for the copy too: its discard hook lets
    // go of what it holds of the edited handle (its children's links), so
    // the edited handle can be edited again.
    if (err != QUILLON_OK && copy->ops->discard != NULL) {
      copy->ops->discard(copy);
    }
    QuillonWorkingCopyCleanUp(copy, edited, err, extra);
  } else {
    QuillonHandle_Release(extra);
  }
  if (edited != NULL) {
    QuillonHandle_Unlock(edited);
  }
  QuillonHandle_Unlock(copy);
}

static void QuillonWorkingCopyResume(QuillonHandle job, int32 kind, QuillonHandle extra,
                                     void *clientData) {
  (void)job;
  (void)kind;
  (void)extra;
  QuillonHandleRecord *rec = static_cast<QuillonHandleRecord *>(clientData);
  QuillonHandle_RunCommit(rec, QUILLON_OK);
}

QuillonErrorCode QuillonHandle_EnsureCommitJob(QuillonHandleRecord *rec) {
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  if (rec->commitResumeJob == 0) {
    QuillonHandle job = 0;
    err = QuillonJob_Create(&job);
    if (err == QUILLON_OK) {
      err = QuillonHandle_AddEventCallback(job, QUILLON_EVENT_JOB_COMPLETED,
                                           QuillonWorkingCopyResume, rec);
    }
    if (err == QUILLON_OK) {
      rec->commitResumeJob = job;
    } else {
      QuillonHandle_Release(job);
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonHandle QuillonHandle_GetWorkingCopy(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return 0;
  }
  QuillonHandle_Lock(rec);
  QuillonHandle copy = 0;
  if (rec->workingCopy != NULL) {
    copy = rec->workingCopy->id;
    QuillonHandle_AddRef(copy);
  }
  QuillonHandle_Unlock(rec);
  return copy;
}

Bool QuillonHandle_IsWorkingCopy(QuillonHandle handle) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_ANY, NULL);
  return rec != NULL && rec->isWorkingCopy;
}
