// Client metadata as the owners' code makes, finds and rebinds it, and the
// type's slots for the registry.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/ulm/ulmNode.h"

struct QuillonFile;

#define QUILLON_PROP_CLIENT_METADATA_MAX_EVENTS 40000

// A new handle on the owner's file, sharing the owner's lock, with new
// "ClientMetaData", "clientMetaDataAttributes" and "HistoryEventList" groups
// appended below ownerGroup. 1002 without a slot; on any failure *out is 0.
QuillonErrorCode QuillonClientMetadata_Create(QuillonFile *file, ulm::NodeLib::Node *ownerGroup,
                                              QuillonHandleRecord *owner, QuillonHandle *out);
// As Create, but each group is the first of its name, added only when missing.
QuillonErrorCode QuillonClientMetadata_Open(QuillonFile *file, ulm::NodeLib::Node *ownerGroup,
                                            QuillonHandleRecord *owner, QuillonHandle *out);
// Points a handle at a (re)loaded file and finds or adds its groups again.
QuillonErrorCode QuillonClientMetadata_Reload(QuillonHandle handle, QuillonFile *file,
                                              ulm::NodeLib::Node *ownerGroup);

QuillonHandleOps QuillonClientMetadataInt_TypeOps(void);
