// LAN segment handles: made in a new "Network" group or loaded from one, and
// the type's slots. A committed segment has its team send the segment table
// to the team's running members.
#include <cstdlib>

#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonPvnInt.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "lib/misc/panic.h"
#include "lib/uuid/uuid.h"

// Create appends this value with index -1 and open reads it back at index 0; either way the text
// is parsed into the 16 bytes of seg->pvn.
#define QUILLON_PVN_KEY "PVN"

// The shared body of create and open; fresh: a new PVN and client metadata.
static QuillonErrorCode QuillonLanSegmentMake(QuillonHandleRecord *team, ulm::NodeLib::Node *group,
                                              Bool fresh, QuillonHandle *out) {
  *out = 0;
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_LAN_SEGMENT, team->file, NULL,
                                                 &id);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonHandle_Lock(rec);
  rec->fileNode = group;
  QuillonLanSegment *seg =
      static_cast<QuillonLanSegment *>(Util_SafeCalloc(1, sizeof(QuillonLanSegment)));
  seg->team = team->id;
  // Attached before the steps that can fail, so that on an error the destroy slot finds seg, and
  // any client metadata already made, through the record.
  rec->privateData = seg;
  QuillonErrorCode err =
      fresh ? QuillonClientMetadata_Create(rec->file, group, rec, &seg->clientMetadata)
            : QuillonClientMetadata_Open(rec->file, group, rec, &seg->clientMetadata);
  char *text = NULL;
  if (err == QUILLON_OK && fresh) {
    text = UUID_CreateRandom();
    err = QuillonFile_SetString(rec->file, group, QUILLON_PVN_KEY, -1, text);
  } else if (err == QUILLON_OK) {
    err = QuillonFile_GetString(rec->file, group, QUILLON_PVN_KEY, 0, &text);
  }
  // Both paths meet here, so a freshly made UUID passes the same parse as a loaded one. An earlier
  // error is kept, and a missing text counts as an invalid value.
  if (err == QUILLON_OK && (text == NULL || !UUID_FromText(seg->pvn, text))) {
    err = QUILLON_INVALID_PROPERTY_VALUE;
  }
  free(text);
  // Unlocked before the release below, which may end the record that holds this lock.
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    // Gives up the reference from the allocation; *out is still the 0 set on entry, so the caller
    // has nothing to release.
    QuillonHandle_Release(id);
    return err;
  }
  *out = id;
  return QUILLON_OK;
}

QuillonErrorCode QuillonLanSegment_Create(QuillonHandleRecord *team, ulm::NodeLib::Node *group,
                                          QuillonHandle *out) {
  return QuillonLanSegmentMake(team, group, TRUE, out);
}

QuillonErrorCode QuillonLanSegment_Open(QuillonHandleRecord *team, ulm::NodeLib::Node *group,
                                        QuillonHandle *out) {
  return QuillonLanSegmentMake(team, group, FALSE, out);
}

// Also runs for a half-made segment: the zeroed allocation leaves clientMetadata 0 until it is
// made, and then there is nothing to close. The close comes before the release because it still
// needs the reference.
static void QuillonLanSegmentDestroy(void *privateData) {
  QuillonLanSegment *seg = static_cast<QuillonLanSegment *>(privateData);
  if (seg->clientMetadata != 0) {
    QuillonHandle_Close(seg->clientMetadata);
    QuillonHandle_Release(seg->clientMetadata);
  }
  free(seg);
}

static QuillonErrorCode QuillonLanSegmentClientMetadata(QuillonHandleRecord *rec,
                                                        QuillonHandle *out) {
  QuillonLanSegment *seg = static_cast<QuillonLanSegment *>(rec->privateData);
  if (seg == NULL || seg->clientMetadata == 0) {
    return QUILLON_INVALID_ARG;
  }
  // The caller gets a reference of its own and must release it; the segment keeps the one that its
  // destroy gives up.
  QuillonHandle_AddRef(seg->clientMetadata);
  *out = seg->clientMetadata;
  return QUILLON_OK;
}

// A committed segment: its team tells the running members, on the commit job.
static QuillonErrorCode QuillonLanSegmentAfterCommit(QuillonHandleRecord *copy) {
  QuillonLanSegment *seg = static_cast<QuillonLanSegment *>(copy->privateData);
  if (seg == NULL) {
    return QUILLON_FAIL;
  }
  // Must come first, since both ways out below use copy->commitResumeJob.
  QuillonErrorCode err = QuillonHandle_EnsureCommitJob(copy);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandleRecord *team = NULL;
  // Looks the team up by id, so a team that has gone gives NULL here instead of a stale pointer.
  // On success the team's record comes back locked and is unlocked after the broadcast.
  QuillonTeamState *state = QuillonVMTeam_Lock(seg->team, &team);
  if (state == NULL) {
    // No team to tell: the commit goes on at once.
    QuillonJob_ResetIfCompleted(copy->commitResumeJob);
    QuillonJob_Complete(copy->commitResumeJob, 0, QUILLON_OK);
    return QUILLON_OK;
  }
  // The job goes along with the broadcast and is not completed here, so the QUILLON_OK below does
  // not mean that the members have been told.
  QuillonVMTeam_BroadcastLANSegments(team, copy->commitResumeJob);
  QuillonHandle_Unlock(team);
  return QUILLON_OK;
}

QuillonHandleOps QuillonLanSegmentInt_TypeOps(void) {
  QuillonHandleOps ops = {};
  ops.destroy = QuillonLanSegmentDestroy;
  ops.afterCommit = QuillonLanSegmentAfterCommit;
  ops.clientMetadata = QuillonLanSegmentClientMetadata;
  return ops;
}
