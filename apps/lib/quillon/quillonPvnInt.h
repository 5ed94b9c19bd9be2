// LAN segment handles (type 6) as the team code makes and loads them: one per
// "Network" group of a team file's "NetworkList", on the team's object file,
// with that group as its node and a lock of its own. The group holds the
// segment's "PVN" (a random UUID in its spaced text form, made with the
// segment), its client metadata and the values of properties 62000-62003.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/ulm/ulmNode.h"

#define QUILLON_PROP_SEGMENT_BANDWIDTH 62000
#define QUILLON_PROP_SEGMENT_LOSS 62001
#define QUILLON_PROP_SEGMENT_NAME 62002
#define QUILLON_PROP_SEGMENT_PVN 62003

struct QuillonLanSegment {
  QuillonHandle team; // the owning team's id (no reference): looked up, never kept as a pointer
  QuillonHandle clientMetadata;
  uint8 pvn[16];
};

// A new segment in the new group: client metadata and a fresh "PVN" appended.
// 1002 without a slot; 6001 for a PVN text that does not parse. On failure
// *out is 0 and the handle is gone.
QuillonErrorCode QuillonLanSegment_Create(QuillonHandleRecord *team, ulm::NodeLib::Node *group,
                                          QuillonHandle *out);
// The segment of an existing group: its client metadata and its "PVN" (the
// read's error; 6001 for a value that is not a UUID text).
QuillonErrorCode QuillonLanSegment_Open(QuillonHandleRecord *team, ulm::NodeLib::Node *group,
                                        QuillonHandle *out);

QuillonHandleOps QuillonLanSegmentInt_TypeOps(void);
