// The script engine's snapshot commands: snapshot, listSnapshots,
// deleteSnapshot and revertToSnapshot. Their operations on the VM handle
// (taking, listing, finding by name, removing and reverting) are not in the
// library yet; until they are, each of these commands ends its inner job with
// "not supported", so that it fails as a failed operation does.
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"

void QuillonScriptEngine_StartSnapshotCommand(QuillonScriptEngine *e) {
  QuillonJob_Complete(e->innerJob, e->target, QUILLON_ERROR_NOT_SUPPORTED);
}
