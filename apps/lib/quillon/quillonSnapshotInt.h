// Snapshot handles as the library's own modules and the type registry see
// them: making one for a VM, and the type's slots.
#pragma once

#include <string>
#include <vector>

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonSnapshot.h"

// The private data of a snapshot handle.
struct QuillonSnapshotData {
  QuillonHandle vm; // a reference is held, so the lock it shares stays
  int32 uid;
};

// A new snapshot handle of the VM (its record) for the snapshot with that
// uid, sharing the VM's lock: 0, or 1002 with *out 0.
QuillonErrorCode QuillonSnapshot_Create(QuillonHandleRecord *vmRec, int32 uid, QuillonHandle *out);

// The property getters of the type (each clears *out first).
QuillonErrorCode QuillonSnapshot_GetStringProperty(QuillonHandleRecord *rec, int32 id, char **out);
QuillonErrorCode QuillonSnapshot_GetIntProperty(QuillonHandleRecord *rec, int32 id, int32 *out);
QuillonErrorCode QuillonSnapshot_GetBoolProperty(QuillonHandleRecord *rec, int32 id, Bool *out);
QuillonErrorCode QuillonSnapshot_GetInt64Property(QuillonHandleRecord *rec, int32 id, int64 *out);

QuillonHandleOps QuillonSnapshotInt_TypeOps(void);

// The VM handle a snapshot handle belongs to and the names of the snapshot
// and its parents, the root's first: 0; 3 for no open snapshot handle, 13003
// when the snapshot is gone or one of them has no name.
QuillonErrorCode QuillonSnapshot_GetNamePath(QuillonHandle snapshot, QuillonHandle *vm,
                                             std::vector<std::string> *names);
