// Client metadata: free string attributes that clients name themselves and a
// short history of events, kept in the object file of the object they belong
// to (a VM's metadata, a team, a script, a LAN segment, a batch) and reached
// through a handle of their own (type 3) that the owner makes and lets go.
//
// In the owner's group:
//   <ClientMetaData>
//     <MaxEvents>           the history's limit; 2 when absent (property 40000)
//     <clientMetaDataAttributes>   one string value per attribute
//     <HistoryEventList>    "HistoryEvent" groups, oldest first: "EventType",
//                           "Description", "StartTime", "StopTime", "Result"
//
// Every call takes the handle's lock (its owner's) for its whole run; an id
// that is no client metadata handle, or a missing argument, gives 3. Changes
// are made on the owner's working copy only (7004 otherwise) and reach the
// file when the owner is committed. Attribute names follow the object file's
// rule for names (3 otherwise). Strings handed out are the caller's to free().
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// 2000 when the attribute is missing.
QuillonErrorCode QuillonClientMetadata_GetString(QuillonHandle handle, const char *name,
                                                 char **value);
// Sets or replaces the attribute; raises event 1 on the handle and its owner.
QuillonErrorCode QuillonClientMetadata_SetString(QuillonHandle handle, const char *name,
                                                 const char *value);
// The old value followed by suffix; a missing attribute gives 2000 and stays
// missing. No event.
QuillonErrorCode QuillonClientMetadata_AppendString(QuillonHandle handle, const char *name,
                                                    const char *suffix);
QuillonErrorCode QuillonClientMetadata_RemoveString(QuillonHandle handle, const char *name);

QuillonErrorCode QuillonClientMetadata_GetNumHistoryEvents(QuillonHandle handle, int32 *count);
// Each out may be null; the first read that fails ends the call with its code.
QuillonErrorCode QuillonClientMetadata_GetHistoryEvent(QuillonHandle handle, int32 index,
                                                       int32 *eventType, char **description,
                                                       int32 *startTime, int32 *stopTime,
                                                       int32 *result);
// Drops the oldest events until fewer than "MaxEvents" remain, then appends
// the new one: the history holds at most "MaxEvents" events afterwards. With
// "MaxEvents" 0 every event goes and the call fails with 2000.
QuillonErrorCode QuillonClientMetadata_AddHistoryEvent(QuillonHandle handle, int32 eventType,
                                                       const char *description, int32 startTime,
                                                       int32 stopTime, int32 result);
QuillonErrorCode QuillonClientMetadata_ClearHistory(QuillonHandle handle);
