// Jobs: every long operation reports through a job (a handle of type 8). Each
// operation the job waits for adds one result when it ends: a property list
// that always holds the handle it is about (63001) and an error code (63000).
// The job completes when it is not held and as many operations have reported
// as it expects (1 unless held); then event 2 fires on it and its wake-up
// descriptor turns readable. The next operation started on a completed job
// resets it first, so a job may be handed from one operation to the next.
//
// Standalone, completions and their event callbacks run on the poll loop of
// the worker threads, whichever thread reported last; embedded, at once.
//
// Every call takes the job's handle; an invalid one gives 3. Strings handed
// out are the caller's to free().
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "apps/lib/quillon/quillonPropertyList.h"

QuillonErrorCode QuillonJob_Create(QuillonHandle *out);
// Blocks, without a time limit, until the job is complete; the current result's
// error. 1 when the wake-up pipe cannot be made.
QuillonErrorCode QuillonJob_Wait(QuillonHandle job);
QuillonErrorCode QuillonJob_IsComplete(QuillonHandle job, Bool *complete);
// A descriptor that turns readable when the job completes; -1 on failure.
int QuillonJob_GetWakeupFd(QuillonHandle job);
QuillonErrorCode QuillonJob_GetClientData(QuillonHandle job, void **clientData);
QuillonErrorCode QuillonJob_SetClientData(QuillonHandle job, void *clientData);
// Property 63000 of the current result; 8000 without result.
QuillonErrorCode QuillonJob_GetError(QuillonHandle job);
QuillonErrorCode QuillonJob_GetNumResults(QuillonHandle job, int32 *count);
// 8000 when there is no result at that index (0 and below: the first).
QuillonErrorCode QuillonJob_SelectResult(QuillonHandle job, int32 index);
// -1 when there is none.
int32 QuillonJob_GetCurrentResultIndex(QuillonHandle job);
// 100 once complete; otherwise done / total, never below an answer given before.
QuillonErrorCode QuillonJob_GetProgress(QuillonHandle job, int32 *percent);
QuillonErrorCode QuillonJob_SetProgressTotal(QuillonHandle job, int32 total);
QuillonErrorCode QuillonJob_SetProgressDone(QuillonHandle job, int32 done);
// Drops every result: not held, not complete, expecting 1, none done.
QuillonErrorCode QuillonJob_Reset(QuillonHandle job);
QuillonErrorCode QuillonJob_ResetIfCompleted(QuillonHandle job);

// Holding, for operations that learn while they run how many results come.
QuillonErrorCode QuillonJob_BeginHold(QuillonHandle job); // reset, held, expecting 0
QuillonErrorCode QuillonJob_ExpectMore(QuillonHandle job);
QuillonErrorCode QuillonJob_EndHold(QuillonHandle job);
QuillonErrorCode QuillonJob_CompleteAll(QuillonHandle job);

// Results: a new one {63001 = handle (a new reference), 63000 = error}, current
// when the job had none; the setters act on the newest and do nothing without.
QuillonErrorCode QuillonJob_AddResult(QuillonHandle job, QuillonHandle handle,
                                      QuillonErrorCode error);
QuillonErrorCode QuillonJob_SetResultInt(QuillonHandle job, QuillonPropertyId id, int32 value);
QuillonErrorCode QuillonJob_SetResultString(QuillonHandle job, QuillonPropertyId id,
                                            const char *value);
QuillonErrorCode QuillonJob_SetResultBool(QuillonHandle job, QuillonPropertyId id, Bool value);
QuillonErrorCode QuillonJob_SetResultHandle(QuillonHandle job, QuillonPropertyId id,
                                            QuillonHandle value);
QuillonErrorCode QuillonJob_SetResultInt64(QuillonHandle job, QuillonPropertyId id, int64 value);
QuillonErrorCode QuillonJob_SetResultBlob(QuillonHandle job, QuillonPropertyId id, int32 size,
                                          const uint8 *data);
// One more string of a list property of the newest result.
QuillonErrorCode QuillonJob_AppendResultString(QuillonHandle job, QuillonPropertyId id,
                                               const char *value);
// One operation has reported.
QuillonErrorCode QuillonJob_OpDone(QuillonHandle job);
QuillonErrorCode QuillonJob_Complete(QuillonHandle job, QuillonHandle handle,
                                     QuillonErrorCode error);
QuillonErrorCode QuillonJob_CompleteWithInt(QuillonHandle job, QuillonHandle handle,
                                            QuillonErrorCode error, QuillonPropertyId id,
                                            int32 value);
QuillonErrorCode QuillonJob_CompleteWithString(QuillonHandle job, QuillonHandle handle,
                                               QuillonErrorCode error, QuillonPropertyId id,
                                               const char *value);
QuillonErrorCode QuillonJob_CompleteWithBool(QuillonHandle job, QuillonHandle handle,
                                             QuillonErrorCode error, QuillonPropertyId id,
                                             Bool value);
QuillonErrorCode QuillonJob_CompleteWithHandle(QuillonHandle job, QuillonHandle handle,
                                               QuillonErrorCode error, QuillonPropertyId id,
                                               QuillonHandle value);
// Moves every string of the list property from the source's newest result to
// the end of the destination's: 3 when either has no result.
QuillonErrorCode QuillonJob_CopyResultList(QuillonHandle source, QuillonPropertyId id,
                                           QuillonHandle destination);
// The strings of a list property of the newest result (0 on any failure).
int32 QuillonJob_GetResultListCount(QuillonHandle job, QuillonPropertyId id);
QuillonErrorCode QuillonJob_GetResultListString(QuillonHandle job, QuillonPropertyId id,
                                                int32 index, char **out);
