// The script engine's snapshot commands: snapshot, listSnapshots,
// deleteSnapshot and revertToSnapshot, each started on the inner job in state
// 3 through the VM handle's snapshot operations. deleteSnapshot and
// revertToSnapshot find the snapshot by name first; a name that finds none
// fails the command with the lookup's error.
#include <cstdlib>
#include <cstring>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"
#include "apps/lib/quillon/quillonSnapshotOps.h"

// A revert leaves the VM off; a removal keeps the snapshot's children.
#define QUILLON_SCRIPT_REVERT_OPTIONS QUILLON_SNAPSHOT_REVERT_STAY_OFF
#define QUILLON_SCRIPT_REMOVE_OPTIONS 0

static Bool QuillonScriptEngineSnapshotIs(QuillonScriptEngine *e, const char *name) {
  return strcmp(e->command->name, name) == 0;
}

// deleteSnapshot and revertToSnapshot: the named snapshot, then its
// operation, which holds a reference of its own on the snapshot handle.
static void QuillonScriptEngineSnapshotByName(QuillonScriptEngine *e, Bool revert) {
  char *name = QuillonScriptEngine_Token(e, 3);
  QuillonHandle snapshot = 0;
  QuillonErrorCode err = QuillonVM_GetSnapshotByName(e->target, name, &snapshot);
  free(name);
  if (err != QUILLON_OK) {
    QuillonScriptEngine_Finish(e, err);
    return;
  }
  if (revert) {
    QuillonVM_RevertToSnapshot(e->target, snapshot, QUILLON_SCRIPT_REVERT_OPTIONS, e->innerJob);
  } else {
    QuillonVM_RemoveSnapshot(e->target, snapshot, QUILLON_SCRIPT_REMOVE_OPTIONS, e->innerJob);
  }
  Quillon_ReleaseHandle(snapshot);
}

void QuillonScriptEngine_StartSnapshotCommand(QuillonScriptEngine *e) {
  if (QuillonScriptEngineSnapshotIs(e, "snapshot")) {
    char *name = QuillonScriptEngine_Token(e, 3);
    char *description = e->tokenCount > 3 ? QuillonScriptEngine_Token(e, 4) : NULL;
    QuillonVM_CreateSnapshot(e->target, name, description, 0, e->innerJob);
    free(name);
    free(description);
  } else if (QuillonScriptEngineSnapshotIs(e, "listSnapshots")) {
    QuillonVM_ListSnapshots(e->target, e->innerJob);
  } else if (QuillonScriptEngineSnapshotIs(e, "deleteSnapshot")) {
    QuillonScriptEngineSnapshotByName(e, FALSE);
  } else if (QuillonScriptEngineSnapshotIs(e, "revertToSnapshot")) {
    QuillonScriptEngineSnapshotByName(e, TRUE);
  } else {
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
  }
}
