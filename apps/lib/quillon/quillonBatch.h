// Batches (handles of type 9): ordered lists of actions, each an object with
// an object file of its own (a script) paired with the VM or team it acts on,
// kept in a batch object file (element "Batch") with client metadata. The
// library keeps batch files and their entries; it does not run them.
// Properties: 50000 "RunWithoutUI" (boolean), 50001 "ActionSequence" and
// 50002 "ErrorResponse" (integers).
//
// Entries change only through a working copy of the batch (7004 on the batch
// itself) and reach the file when the copy is committed. Every entry call
// gives 3 for a handle that is not an open batch.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// A new batch with no entries. With a path the file is written at once (16
// when one is there, 6 when it cannot be made); without one it lives in
// memory until saved under a name. 3 for a handle that is not the Host handle
// or without out; 1002 without a free handle.
QuillonErrorCode QuillonBatch_Create(QuillonHandle host, const char *path, QuillonHandle *batch);
// The batch of an object file; an open batch of the same file is handed out
// again with a new reference. 13 for an object file of another kind, and the
// object files' codes.
QuillonErrorCode QuillonBatch_Open(QuillonHandle host, const char *path, QuillonHandle *batch);
// Deletes the batch's file and closes the handle (the client still releases
// it); 1 when the file cannot be deleted, and the handle stays as it was.
QuillonErrorCode QuillonBatch_Delete(QuillonHandle batch);
QuillonErrorCode QuillonBatch_GetNumEntries(QuillonHandle batch, int32 *count);
// position -1 appends; n inserts before entry n (2000 when there is none).
// The target must be a VM or a team, and both action and target must have
// their object files on disk (3 otherwise); nothing is added on a failure.
QuillonErrorCode QuillonBatch_AddEntry(QuillonHandle batch, int32 position, QuillonHandle action,
                                       QuillonHandle target);
// 2000 when there is no entry at position.
QuillonErrorCode QuillonBatch_RemoveEntry(QuillonHandle batch, int32 position);
QuillonErrorCode QuillonBatch_RemoveAllEntries(QuillonHandle batch);
// The entry's action, the script whose object file its location names, and
// its target: the VM or team handle open on the target's file, or a team
// opened from it. A VM that is not open gives target 0 with type 4: opening a
// VM is a job of its own. Handles are new references, 0 for a location that
// names no such object; all three outs are needed (3). 2000 when there is no
// entry at position.
QuillonErrorCode QuillonBatch_GetEntry(QuillonHandle batch, int32 position, QuillonHandle *action,
                                       int32 *targetType, QuillonHandle *target);
