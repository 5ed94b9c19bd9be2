// The user's VM list ("My favorites": VMs, teams and folders in a tree) in the
// database under "/user/vmlistState/", kept in step with the VM list file. The
// manager declares that subtree, loads the file into it when it is made
// (giving items without identifiers fresh ones and writing the file back), and
// serves save requests: the UI posts the whole list as a request of the
// state's request queue, and the manager writes what changed, or was removed,
// into both the tree and the file, then answers the request "done" or "error".
// A failed save changes neither. One manager per database; it runs on the
// loop of the poll object it is given.
#pragma once

#include <cstddef>

#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/vmdbSchema.h"

struct VMListMgr;

// Declares "user/vmlistState/" below the context's current path ("/").
void VMListMgr_DeclareSchema(VmdbDeclCtx *ctx);

// Declares the tree, loads the favourites file into it and starts serving save
// requests; a VMDB code (the manager is made only on success).
VmdbResult VMListMgr_Create(VmdbDb *db, VmdbPoll *poll, VMListMgr **mgr);
void VMListMgr_Destroy(VMListMgr *mgr); // NULL is fine

// The list item of the VM at vmPath (found by its "cfgPath"): 0 and its path
// relative to "/user/vmlistState/" ("val/item/#3/") in buf; 2 when the VM is
// not in the list; a negative code on failure (-23 when buf is too small).
VmdbResult VMListMgr_FindVM(VMListMgr *mgr, const char *vmPath, char *buf, size_t size);
