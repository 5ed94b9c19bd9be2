// Check and repair of hosted sparse extents. The check compares the header with
// the file (its two table areas must lie apart from each other and from the
// descriptor area, before the first grain), both directories with their laid-out
// values, and every grain table entry with its redundant copy and with the
// file's size; it finds grains that several entries share and grains no entry
// references, and plans a repair for each finding. What an interrupted grain
// allocation leaves behind is repaired too but does not count as damage. A
// finding the repair cannot handle marks the extent unrepairable: a damaged file
// never stops the program.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// What one table value says about its grain, as decided by Checker::StateOf: G names a grain
// wholly inside the file, Z names none (0 or 1), E runs past the end of the file, D names a grain
// that is shared, X is misaligned or lies below overHead. The numbers are used in arithmetic by
// Code and must not be renumbered.
enum State { ST_G = 0, ST_Z = 1, ST_E = 2, ST_D = 3, ST_X = 4 };

// One code for an entry and its redundant copy, computed as copy state + 6 * table state. A zero
// entry whose copy names a shared grain gives 3 + 6 * 1 = 9, C_ZD. Five states fill columns 0 to
// 4, and the sixth column holds the "2" codes, where both sides have the same state but different
// values.
enum Code {
  C_GG = 0,
  C_GZ = 1,
  C_GE = 2,
  C_GD = 3,
  C_GX = 4,
  C_GG2 = 5,
  C_ZG = 6,
  C_ZZ = 7,
  C_ZE = 8,
  C_ZD = 9,
  C_ZX = 10,
  C_INVALID = 11,
  C_EG = 12,
  C_EZ = 13,
  C_EE = 14,
  C_ED = 15,
  C_EX = 16,
  C_EE2 = 17,
  C_DG = 18,
  C_DZ = 19,
  C_DE = 20,
  C_DD = 21,
  C_DX = 22,
  C_DD2 = 23,
  C_XG = 24,
  C_XZ = 25,
  C_XE = 26,
  C_XD = 27,
  C_XX = 28,
  C_XX2 = 29,
};

// Indexed directly by Code in Finding, so the order and length must follow the enum, including the
// slot for C_INVALID.
const char *const codeNames[] = {
    "GG", "GZ",      "GE", "GD",  "GX", "GG2", "ZG", "ZZ",  "ZE", "ZD",
    "ZX", "INVALID", "EG", "EZ",  "EE", "ED",  "EX", "EE2", "DG", "DZ",
    "DE", "DD",      "DX", "DD2", "XG", "XZ",  "XE", "XD",  "XX", "XX2",
};

// The division also holds for the "2" codes: C_DD2 is 23, and 23 / 6 = 3 is ST_D.
int GState(int code) {
  return code / 6;
}

// The sixth column is not a state, so the "2" codes take their row number instead: C_XX2 is 29,
// where 29 % 6 would give 5, while 29 / 6 gives ST_X for both sides.
int RState(int code) {
  if (code == C_GG2 || code == C_EE2 || code == C_DD2 || code == C_XX2) {
    return code / 6;
  }
  return code % 6;
}

// An entry position with a value. In the resolve list, the value is what the repair writes through
// SparseUtil_SetEntry.
struct Triple {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 value;
};

// One entry's claim on a shared grain. A C_DD2 entry files two of these, one for each of the two
// grains it names.
struct Conflict {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 gte;
  uint32 rgte;
  Bool rgteSide; // the RGTE points at the shared grain
  int code;
  int priority;
};

} // namespace

// Carries the findings from SparseCheck_Hosted to SparseCheck_HostedRepair behind a void pointer.
// The repair erases orphans as it fills them and cuts the excess off the size it finds, so one
// result serves one repair.
struct HostedCheckResult {
  // Bytes after the last whole grain of the file.
  uint64 excess;
  uint8 badCapacity, badGrainSize, badDescriptor, badGTEsPerGT, badRgdOffset, badGdOffset, textMode;
  uint8 dirMismatch;
  uint8 strayRGT;
  // The orphan count as the check found it. It stays fixed while the repair shrinks the orphans
  // list, because the new file end is worked out from the full count.
  uint32 numOrphans;
  std::vector<Triple> resolve; // in the order found; the repair runs it newest first
  // Grain numbers counted from overHead, in ascending order because the check scans them upwards;
  // MoveGrain relies on the front being the lowest.
  std::vector<uint32> orphans;
  // Grain numbers in the order their first conflict was found. The map alone would give them in
  // numeric order.
  std::vector<uint64> conflictOrder;
  std::map<uint64, std::vector<Conflict>> conflicts;
  // Entries for which neither copy offers a usable value. If this list is not empty, the extent is
  // flagged unrepairable and the repair refuses to start.
  std::vector<Triple> clear;
  // During the check.
  std::vector<bool> used, shared; // one bit per grain of the file
  // Grain numbers past the end of the file go into sets, so the size of the bitmaps depends on the
  // file and not on whatever value an entry holds.
  std::unordered_set<uint64> usedBeyond, sharedBeyond;

  // Decides whether the check hands back a result at all, so a new kind of finding must be added
  // here or it is dropped. The conflicts map counts too, but Conflicts() has emptied it by then.
  Bool Empty() const {
    return excess == 0 && !badCapacity && !badGrainSize && !badDescriptor && !badGTEsPerGT &&
           !badRgdOffset && !badGdOffset && !textMode && !dirMismatch && !strayRGT &&
           numOrphans == 0 && resolve.empty() && orphans.empty() && conflicts.empty() &&
           clear.empty();
  }
  // Leaves out dirMismatch and strayRGT, which the repair can rewrite. Any flag listed here stops
  // both the table scan and the repair.
  Bool HeaderError() const {
    return badCapacity || badGrainSize || badDescriptor || badGTEsPerGT || badRgdOffset ||
           badGdOffset || textMode;
  }
};

namespace {

// State for one check run. Header must pass first; then MarkEntry has to see all tables before
// Entry sees the first, and Conflicts comes last, once every claim on a shared grain has been
// collected.
struct Checker {
  SparseExtent *se;
  DiskLibCheckInfo *info;
  HostedCheckResult *r;
  const SparseExtentHeader *h;
  uint64 g;
  uint64 F; // file size in sectors, whole grains
  Bool unclean;

  // The flags are only ever ORed in, so a later and milder finding cannot take back an earlier
  // one.
  void Flag(Bool inconsistent, Bool unrepairable, Bool damaged, Bool unusable) {
    info->needsRepair |= inconsistent;
    info->unrepairable |= unrepairable;
    info->damaged |= damaged;
    info->headerUnusable |= unusable;
  }

  Bool IsShared(uint64 n) const {
    return n < r->shared.size() ? r->shared[n] != 0 : r->sharedBeyond.count(n) != 0;
  }

  // The tests depend on their order. With grain size 8, overHead 128 and F 208, the value 200 ends
  // exactly at 208 and is G, 208 is E, and 130 and 120 are X. The answer for a shared grain is G
  // until its second mark and D afterwards.
  int StateOf(uint32 v) const {
    if (v == 0 || v == 1) {
      return ST_Z;
    }
    // Rejecting values below overHead here keeps the unsigned subtraction v - overHead, below and
    // in Mark, from wrapping.
    if (v % g != 0 || v < h->overHead) {
      return ST_X;
    }
    // The sum is 64 bits wide because g is, so an entry near the top of the 32-bit range cannot
    // wrap round and look as if it were inside the file.
    if (v + g > F) {
      return ST_E;
    }
    if (IsShared((v - h->overHead) / g)) {
      return ST_D;
    }
    return ST_G;
  }

  // Both sides in state Z stay C_ZZ even when one holds 0 and the other 1, so that difference is
  // not a finding.
  int CodeOf(uint32 gte, uint32 rgte) const {
    int gs = StateOf(gte);
    int rs = StateOf(rgte);
    int code = rs + 6 * gs;
    if (gte != rgte && gs == rs) {
      switch (code) {
      case C_GG:
        code = C_GG2;
        break;
      case C_EE:
        code = C_EE2;
        break;
      case C_DD:
        code = C_DD2;
        break;
      case C_XX:
        code = C_XX2;
        break;
      default:
        break;
      }
    }
    return code;
  }

  // Records one reference to a grain: the first sets its used mark, any later one its shared mark.
  // The value must already be G or E, since n is only meaningful at or above overHead.
  void Mark(uint32 v) {
    uint64 n = (v - h->overHead) / g;
    Bool inFile = n < r->used.size();
    Bool wasUsed = inFile ? r->used[n] != 0 : r->usedBeyond.count(n) != 0;
    if (wasUsed) {
      Log(SPARSECHK_LOG "[%s] Grain #%d @%d is pointed to by multiple GTEs\n", se->path, (int)n,
          (int)v);
      if (inFile) {
        r->shared[n] = 1;
      } else {
        r->sharedBeyond.insert(n);
      }
    } else if (inFile) {
      r->used[n] = 1;
    } else {
      r->usedBeyond.insert(n);
    }
  }

  // Only queues the write. The check itself leaves the file unchanged, and the repair carries out
  // the list.
  void Resolve(uint32 i, uint32 j, uint32 value) {
    Log(SPARSECHK_LOG "[%s] Resolving [%d][%d] = %d\n", se->path, (int)i, (int)j, (int)value);
    r->resolve.push_back(Triple{i, j, value});
  }

  // A lower priority is a stronger claim: 0 when table and copy agree on the grain, then 1 when
  // the other side is zero, 2 when it is invalid, 3 when it lies past the end of the file. C_DD2
  // falls to 4, as its two sides contradict each other.
  void AddConflict(uint32 i, uint32 j, uint32 gte, uint32 rgte, Bool rgteSide, int code) {
    uint32 v = rgteSide ? rgte : gte;
    uint64 n = (v - h->overHead) / g;
    int priority = 4;
    switch (code) {
    case C_DD:
      priority = 0;
      break;
    case C_ZD:
    case C_DZ:
      priority = 1;
      break;
    case C_DX:
    case C_XD:
      priority = 2;
      break;
    case C_ED:
    case C_DE:
      priority = 3;
      break;
    default:
      priority = 4;
      break;
    }
    if (r->conflicts.find(n) == r->conflicts.end()) {
      r->conflictOrder.push_back(n);
    }
    r->conflicts[n].push_back(Conflict{i, j, gte, rgte, rgteSide, code, priority});
  }

  // Used where choosing a value would be a guess. The entry in clear is enough to make the repair
  // refuse the whole extent, not just this entry.
  void Unrepairable(uint32 i, uint32 j, const char *why) {
    Log(SPARSECHK_LOG "[%s] [%d][%d]: %s; the extent cannot be repaired\n", se->path, (int)i,
        (int)j, why);
    r->clear.push_back(Triple{i, j, 2});
    Flag(TRUE, TRUE, TRUE, FALSE);
  }

  // Logging, flags and the action of one finding.
  void Finding(uint32 i, uint32 j, uint32 gte, uint32 rgte, int code) {
    // C_GG and C_ZZ are the two healthy codes, so they are neither logged nor flagged.
    if (code != C_GG && code != C_ZZ) {
      Log(SPARSECHK_LOG "[%s] GT Error (%s): [%d][%d] %d/%d\n", se->path, codeNames[code], (int)i,
          (int)j, (int)gte, (int)rgte);
      // After an unclean shutdown, one side may already name a grain that the other side, or the
      // file's length, has not caught up with. These codes still ask for a repair but are not
      // counted as damage.
      Bool tolerated = unclean && (code == C_GZ || code == C_ZG || code == C_ZE || code == C_EZ ||
                                   code == C_EE);
      Flag(TRUE, FALSE, !tolerated, FALSE);
    }
    switch (code) {
    case C_GG:
    case C_ZZ:
      break;
    // In this group the table's own value is the one to keep: it names a good grain, or it is zero
    // while the copy is unusable.
    case C_GZ:
    case C_GE:
    case C_GD:
    case C_GX:
    case C_ZE:
    case C_ZX:
      Resolve(i, j, gte);
      break;
    // The mirror case, where the copy holds the better value. C_EZ lands here because the copy's
    // zero is preferred to a grain past the end of the file.
    case C_ZG:
    case C_EG:
    case C_EZ:
    case C_DG:
    case C_XG:
    case C_XZ:
      Resolve(i, j, rgte);
      break;
    // Both sides agree on a grain the file does not hold, so the entry goes back to naming no
    // grain.
    case C_EE:
      Resolve(i, j, 0);
      break;
    // A shared grain cannot be judged from one entry alone. The claim is parked, and Conflicts
    // later calls Finding again with a settled code.
    case C_ZD:
    case C_ED:
    case C_XD:
      AddConflict(i, j, gte, rgte, TRUE, code);
      break;
    case C_DZ:
    case C_DE:
    case C_DD:
    case C_DX:
      AddConflict(i, j, gte, rgte, FALSE, code);
      break;
    case C_DD2:
      AddConflict(i, j, gte, rgte, FALSE, code);
      AddConflict(i, j, gte, rgte, TRUE, code);
      break;
    case C_EX:
    case C_EE2:
    case C_XE:
      r->clear.push_back(Triple{i, j, unclean ? 0u : 1u});
      break;
    case C_XX:
    case C_XX2:
      r->clear.push_back(Triple{i, j, 0});
      break;
    default:
      // Two tables naming two different valid grains: no copy can be trusted.
      Unrepairable(i, j, "the table and its copy name different grains");
      break;
    }
  }

  // First pass: which grains each entry and its copy reference. Every entry is
  // marked before any is classified, so that the first of several entries
  // sharing a grain is seen as sharing it too and the owner is chosen among all.
  // An extent without redundant tables reads only its own tables, and the
  // repair zeroes whatever its copies hold: a grain that only such a stray copy
  // names is referenced by nothing, an orphan like any other.
  void MarkEntry(uint32 gte, uint32 rgte, Bool redundant) {
    int gs = StateOf(gte);
    int rs = StateOf(rgte);
    if (gs == ST_G || gs == ST_E) {
      Mark(gte);
    }
    // An entry and a copy that agree are one reference. Without the gte != rgte test, every
    // healthy grain would be marked twice and look shared.
    if (redundant && (rs == ST_G || rs == ST_E) && gte != rgte) {
      Mark(rgte);
    }
  }

  // Second pass: the finding of each entry, with every shared grain known.
  void Entry(uint32 i, uint32 j, uint32 gte, uint32 rgte, Bool redundant) {
    int code = CodeOf(gte, rgte);
    if (!redundant) {
      if (StateOf(rgte) != ST_Z) {
        Log(SPARSECHK_LOG "[%s] Non-zero RGTE[%d][%d]=%d\n", se->path, (int)i, (int)j, (int)rgte);
        r->strayRGT = 1;
        Flag(TRUE, FALSE, TRUE, FALSE);
      }
      // Multiplying the table state by 7 gives the code where both sides are equal, for example
      // state 2 gives 14, C_EE. With rgte set to gte as well, the ignored copy can no longer
      // influence the finding.
      code = 7 * GState(code);
      rgte = gte;
    }
    Finding(i, j, gte, rgte, code);
  }

  // Settles the parked claims in two rounds. The first keeps the strongest claims on each grain
  // and reclassifies the losers with the shared side as X; the second gives the grain to a single
  // survivor by turning D into G. Say a C_DD and a C_ZD entry share a grain: the C_ZD loses,
  // becomes 4 + 6 * 1 = C_ZX and is resolved to its zero, while the C_DD becomes C_GG. No code
  // passed on still contains D, so Finding adds no conflicts during the loops.
  void Conflicts() {
    if (r->conflicts.empty()) {
      return;
    }
    for (uint64 n : r->conflictOrder) {
      std::vector<Conflict> &list = r->conflicts[n];
      int best = 5;
      for (const Conflict &c : list) {
        best = std::min(best, c.priority);
      }
      std::vector<Conflict> kept;
      for (const Conflict &c : list) {
        if (c.priority == best) {
          kept.push_back(c);
          continue;
        }
        int code;
        // Both copies named the lost grain, so no value is left to fall back on; C_XX puts the
        // entry into clear.
        if (c.code == C_DD) {
          code = C_XX;
        } else if (c.code == C_DD2) {
          Unrepairable(c.gdIndex, c.gtIndex, "both copies share grains with other entries");
          continue;
        } else if (c.rgteSide) {
          code = ST_X + 6 * GState(c.code);
        } else {
          code = RState(c.code) + 6 * ST_X;
        }
        Finding(c.gdIndex, c.gtIndex, c.gte, c.rgte, code);
      }
      list.swap(kept);
    }
    for (uint64 n : r->conflictOrder) {
      std::vector<Conflict> &list = r->conflicts[n];
      if (list.empty()) {
        continue;
      }
      // Survivors have equal priority, so more than one means a tie, such as two C_DD entries. A
      // lone C_DD2 is no better, because its other side still names a different grain.
      if (list.size() > 1 || list[0].code == C_DD2) {
        for (const Conflict &c : list) {
          Unrepairable(c.gdIndex, c.gtIndex, "no single owner of a shared grain");
        }
        continue;
      }
      const Conflict &c = list[0];
      int code;
      if (c.code == C_DD) {
        code = C_GG;
      } else if (c.rgteSide) {
        code = ST_G + 6 * GState(c.code);
      } else {
        code = RState(c.code) + 6 * ST_G;
      }
      Finding(c.gdIndex, c.gtIndex, c.gte, c.rgte, code);
    }
    r->conflicts.clear();
    r->conflictOrder.clear();
  }

  // Each failure is logged with the path and the value.
  void Header(uint64 allocEnd) {
    // Text conversion alters or drops these line-end bytes. The rest of the header is then not
    // worth judging, so the method stops here.
    if ((h->flags & SPARSEFLAG_VALID_NEWLINE_DETECTOR) &&
        (h->singleEndLineChar != '\n' || h->nonEndLineChar != ' ' ||
         h->doubleEndLineChar1 != '\r' || h->doubleEndLineChar2 != '\n')) {
      Log(SPARSECHK_LOG "[%s] The file appears to have been copied in text mode, with newline "
                        "conversion.\n",
          se->path);
      r->textMode = 1;
      Flag(TRUE, TRUE, FALSE, TRUE);
      return;
    }
    if (h->flags & ~(uint32)(SPARSEFLAG_VALID_NEWLINE_DETECTOR | SPARSEFLAG_USE_REDUNDANT |
                             SPARSEFLAG_ZERO_GRAINS)) {
      Log(SPARSECHK_LOG "[%s] Unknown flags: %08x -ok\n", se->path, h->flags);
    }
    if (h->capacity >= (1ull << 32)) {
      Log(SPARSECHK_LOG "[%s] Invalid capacity: %lld\n", se->path, (long long)h->capacity);
      r->badCapacity = 1;
      Flag(TRUE, TRUE, TRUE, TRUE);
    } else if (se->descSectors > h->capacity) {
      // The disk would offer sectors the extent cannot hold. Which of the two
      // numbers is wrong cannot be told, so nothing is repaired.
      Log(SPARSECHK_LOG "[%s] Capacity %lld is smaller than the %lld sectors the descriptor "
                        "gives the extent\n",
          se->path, (long long)h->capacity, (long long)se->descSectors);
      r->badCapacity = 1;
      Flag(TRUE, TRUE, TRUE, TRUE);
    }
    Bool grainOk = h->grainSize >= 8 && (h->grainSize & (h->grainSize - 1)) == 0;
    if (!grainOk) {
      Log(SPARSECHK_LOG "[%s] Invalid grainsize: %lld\n", se->path, (long long)h->grainSize);
      r->badGrainSize = 1;
      Flag(TRUE, TRUE, TRUE, TRUE);
    }
    // Either both fields are zero or both are set. Offset and size are each compared with allocEnd
    // before they are added, so huge values cannot wrap the sum into range.
    Bool descOk = (h->descriptorOffset == 0 && h->descriptorSize == 0) ||
                  (h->descriptorOffset != 0 && h->descriptorSize != 0 && h->descriptorOffset >= 1 &&
                   h->descriptorOffset < allocEnd && h->descriptorSize < allocEnd &&
                   h->descriptorOffset + h->descriptorSize < allocEnd);
    if (!descOk) {
      Log(SPARSECHK_LOG "[%s] Invalid descriptor offset (%lld) or size (%lld)\n", se->path,
          (long long)h->descriptorOffset, (long long)h->descriptorSize);
      r->badDescriptor = 1;
      Flag(TRUE, TRUE, TRUE, FALSE);
    }
    // A table of no entries cannot describe anything: it is refused like any
    // other count that is not a power of two.
    Bool gtesOk = h->numGTEsPerGT != 0 && (h->numGTEsPerGT & (h->numGTEsPerGT - 1)) == 0 &&
                  h->numGTEsPerGT <= (1u << 24);
    if (!gtesOk) {
      Log(SPARSECHK_LOG "[%s] Invalid numGTEsPerGT %d\n", se->path, (int)h->numGTEsPerGT);
      r->badGTEsPerGT = 1;
      Flag(TRUE, TRUE, TRUE, TRUE);
    }
    // The geometry is asked for only once capacity, grain size and table length have passed, since
    // the area computed from it would otherwise mean nothing.
    if (r->badCapacity || !grainOk || !gtesOk) {
      return;
    }
    SparseGeometry geo;
    Sparse_Geometry(se, &geo);
    uint64 area = geo.gdSectors + (uint64)geo.numGDEs * geo.gtSectors;
    // Each table area, as large as the header's numbers make it, must end before
    // the other one begins and before the first grain: a capacity or table size
    // that grew by damage gives more tables than were laid out, and the repair
    // would write the last of them over the other directory or over a grain.
    struct {
      uint64 offset;
      uint64 other;
      uint8 *flag;
      const char *text;
    } offsets[] = {
        {h->rgdOffset, h->gdOffset, &r->badRgdOffset,
         SPARSECHK_LOG "[%s] Invalid rgdOffset %lld\n"},
        {h->gdOffset, h->rgdOffset, &r->badGdOffset, SPARSECHK_LOG "[%s] Invalid gdOffset %lld\n"},
    };
    for (auto &o : offsets) {
      // Each area is tested for containing the start of the other, which catches an overlap
      // whichever comes first. With an area of 30, a table at 21 covers 21 to 50: a second one at
      // 40 is refused, one at 51 is not. Equal offsets flag both.
      if (o.offset < 1 || o.offset >= allocEnd || o.offset + area >= allocEnd ||
          o.offset + area > h->overHead || (o.offset <= o.other && o.other < o.offset + area)) {
        Log(o.text, se->path, (long long)o.offset);
        *o.flag = 1;
        Flag(TRUE, TRUE, TRUE, TRUE);
      }
    }
    // Nor may a table area lie inside the descriptor area, which is written
    // whole whenever the descriptor changes.
    if (h->descriptorSize != 0 && !r->badDescriptor) {
      uint64 descEnd = h->descriptorOffset + h->descriptorSize;
      for (auto &o : offsets) {
        // Half-open ranges: a descriptor at 1 of 20 sectors ends at 21, so a table at 21 passes
        // and one at 20 overlaps. Offsets already flagged are skipped.
        if (!*o.flag && o.offset < descEnd && h->descriptorOffset < o.offset + area) {
          Log(SPARSECHK_LOG "[%s] Invalid descriptor offset (%lld) or size (%lld)\n", se->path,
              (long long)h->descriptorOffset, (long long)h->descriptorSize);
          r->badDescriptor = 1;
          Flag(TRUE, TRUE, TRUE, FALSE);
          break;
        }
      }
    }
  }
};

} // namespace

// Findings are reported through info and *result, not through the return value, which is an error
// only when the file cannot be read. *result stays NULL when the checker is disabled, on error and
// when nothing was found; otherwise the caller owns it and releases it with
// SparseCheck_HostedFree.
DiskLibError SparseCheck_Hosted(SparseExtent *se, DiskLibCheckInfo *info, void **result) {
  *result = NULL;
  if (DiskLib_GetSettings()->disableSparseChecker) {
    Warning(SPARSECHK_LOG " Sparse checker has been disabled\n");
    return DISKLIBERR_SUCCESS;
  }
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(se->aio, &size);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  const SparseExtentHeader *h = se->header;
  // The parentheses matter: they zero the plain members, which have no initialisers of their own.
  HostedCheckResult *r = new HostedCheckResult();
  Checker ck{se, info, r, h, h->grainSize, 0, h->uncleanShutdown == 1};
  // allocEnd is borrowed for the length of the check and put back before the function returns, so
  // no return may be added in between without restoring it.
  uint64 savedEnd = se->allocEnd;
  Bool grainOk = h->grainSize >= 8 && (h->grainSize & (h->grainSize - 1)) == 0 &&
                 h->grainSize <= (1ull << 32);
  // Guards the modulo against a zero grain size and the product against overflow; Header reports
  // the bad size itself. For 4096-byte grains, a file of 1052000 bytes has 1052000 % 4096 = 3424
  // excess bytes and counts as 2048 sectors.
  if (grainOk) {
    r->excess = size % (h->grainSize * DISKLIB_SECTOR_SIZE);
  }
  se->allocEnd = (size - r->excess) / DISKLIB_SECTOR_SIZE;
  if (r->excess > 0) {
    Log(SPARSECHK_LOG "[%s] %lld excess bytes at end of file\n", se->path, (long long)r->excess);
    ck.Flag(TRUE, FALSE, FALSE, FALSE);
  }
  ck.Header(se->allocEnd);
  DiskLibError err = DISKLIBERR_SUCCESS;
  // Both tests are needed: a bad descriptor position sets a header flag but does not make
  // headerUnusable true.
  if (!info->headerUnusable && !r->HeaderError()) {
    ck.F = se->allocEnd;
    SparseGeometry geo;
    Sparse_Geometry(se, &geo);
    Bool redundant = (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
    std::vector<uint32> gd(geo.numGDEs), rgd(geo.numGDEs);
    err = SparseUtil_RWDirectory(se, FALSE, FALSE, gd.data());
    if (DISKLIB_FAILED(err)) {
      Warning(SPARSECHK_LOG "[%s] Couldn't read GD\n", se->path);
    } else {
      err = SparseUtil_RWDirectory(se, FALSE, TRUE, rgd.data());
      if (DISKLIB_FAILED(err)) {
        Warning(SPARSECHK_LOG "[%s] Couldn't read RGD\n", se->path);
      }
    }
    for (uint32 i = 0; i < geo.numGDEs && DISKLIB_SUCCEEDED(err); i++) {
      uint64 want = h->gdOffset + geo.gdSectors + (uint64)i * geo.gtSectors;
      uint64 wantR = h->rgdOffset + geo.gdSectors + (uint64)i * geo.gtSectors;
      if (gd[i] != want || rgd[i] != wantR) {
        Log(SPARSECHK_LOG "[%s] Invalid GD or RGD [%d]: %d,%d vs. %d,%d\n", se->path, (int)i,
            (int)gd[i], (int)rgd[i], (int)want, (int)wantR);
        r->dirMismatch = 1;
        ck.Flag(TRUE, FALSE, TRUE, FALSE);
      }
    }
    // A file that ends before overHead holds no grains; the plain subtraction would wrap to a huge
    // count.
    uint64 grainsInFile = se->allocEnd > h->overHead ? (se->allocEnd - h->overHead) / ck.g : 0;
    r->used.assign(grainsInFile, 0);
    r->shared.assign(grainsInFile, 0);
    const uint32 batch = 32;
    // Tables lie gtSectors apart; a table smaller than a sector is padded.
    size_t stride = (size_t)(geo.gtSectors * DISKLIB_SECTOR_SIZE / 4);
    std::vector<uint32> gts((size_t)batch * stride);
    std::vector<uint32> rgts((size_t)batch * stride);
    // The tables are read from the file again on the second pass, which keeps memory at two
    // batches of tables however large the disk is.
    for (int pass = 0; pass < 2; pass++) {
      for (uint32 i0 = 0; i0 < geo.numGDEs && DISKLIB_SUCCEEDED(err); i0 += batch) {
        uint32 n = std::min(batch, geo.numGDEs - i0);
        // Tables are read at their laid-out positions, not through the directory, so a damaged
        // directory does not hide them.
        uint64 at = h->gdOffset + geo.gdSectors + (uint64)i0 * geo.gtSectors;
        uint64 atR = h->rgdOffset + geo.gdSectors + (uint64)i0 * geo.gtSectors;
        err = SparseUtil_Transfer(se->aio, n * stride * 4, FALSE, gts.data(),
                                  at * DISKLIB_SECTOR_SIZE);
        if (DISKLIB_FAILED(err)) {
          Warning(SPARSECHK_LOG "[%s] Couldn't read GT\n", se->path);
        } else {
          err = SparseUtil_Transfer(se->aio, n * stride * 4, FALSE, rgts.data(),
                                    atR * DISKLIB_SECTOR_SIZE);
          if (DISKLIB_FAILED(err)) {
            Warning(SPARSECHK_LOG "[%s] Couldn't read RGT\n", se->path);
          }
        }
        if (DISKLIB_FAILED(err)) {
          Warning(SPARSECHK_LOG "[%s] Unable to generate bitmaps and classify\n", se->path);
          break;
        }
        for (uint32 k = 0; k < n; k++) {
          for (uint32 j = 0; j < geo.numGTEsPerGT; j++) {
            size_t idx = (size_t)k * stride + j;
            if (pass == 0) {
              ck.MarkEntry(gts[idx], rgts[idx], redundant);
            } else {
              ck.Entry(i0 + k, j, gts[idx], rgts[idx], redundant);
            }
          }
        }
      }
    }
    if (DISKLIB_SUCCEEDED(err)) {
      for (uint64 n = 0; n < grainsInFile; n++) {
        // Grains past the end of the file cannot be orphans, so only the bitmap is scanned. An
        // unclean shutdown can leave a grain that no entry names yet, which is why that case is
        // not damage.
        if (r->used[n] == 0) {
          Log(SPARSECHK_LOG "[%s] Grain #%d @%lld is orphaned.\n", se->path, (int)n,
              (long long)(h->overHead + n * ck.g));
          r->orphans.push_back((uint32)n);
          ck.Flag(TRUE, FALSE, !ck.unclean, FALSE);
        }
      }
      r->used.clear();
      ck.Conflicts();
      if (!r->orphans.empty()) {
        // Has to come after Conflicts(), which can still add to clear.
        if (!r->clear.empty()) {
          // Orphans cannot be filled while entries that point nowhere stay.
          Log(SPARSECHK_LOG "[%s] Orphans together with entries that cannot be repaired\n",
              se->path);
          ck.Flag(TRUE, TRUE, TRUE, FALSE);
        }
        Log(SPARSECHK_LOG "[%s] %d orphan(s) detected\n", se->path, (int)r->orphans.size());
        r->numOrphans = (uint32)r->orphans.size();
      }
      r->shared.clear();
      r->sharedBeyond.clear();
      r->usedBeyond.clear();
      if (!r->clear.empty()) {
        Log(SPARSECHK_LOG " This is bug 34624.\n");
        ck.Flag(FALSE, TRUE, FALSE, FALSE);
      }
    }
  }
  se->allocEnd = savedEnd;
  if (DISKLIB_FAILED(err) || r->Empty()) {
    delete r;
    return err;
  }
  *result = r;
  return DISKLIBERR_SUCCESS;
}

namespace {

// The state MoveGrain carries from one entry to the next. next stays at 0: erasing a filled orphan
// moves the following one to the front.
struct Mover {
  SparseExtent *se;
  HostedCheckResult *r;
  uint64 newEnd;
  size_t next; // the lowest orphan not yet filled
  DiskLibError err;
};

// Called for each table entry; moves a grain lying at or above newEnd into the lowest hole. The
// callback returns nothing, so a failure is kept in err and turns the remaining calls into no-ops.
void MoveGrain(SparseExtent *se, uint32 i, uint32 j, uint32 *table, void *data) {
  Mover *m = static_cast<Mover *>(data);
  uint32 v = table[j];
  if (DISKLIB_FAILED(m->err) || v < 2 || v < m->newEnd) {
    return;
  }
  const SparseExtentHeader *h = se->header;
  // A grain still has to move but no hole is left, or below, the lowest hole is itself in the part
  // to be cut off. Either way the counts do not add up, and cutting the file would lose data.
  if (m->next >= m->r->orphans.size()) {
    m->err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    return;
  }
  uint64 to = h->overHead + (uint64)m->r->orphans[m->next] * h->grainSize;
  if (to >= m->newEnd) {
    m->err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    return;
  }
  Log(SPARSECHK_LOG "[%s] Moving grain [%d][%d] @%d to @%lld to fill hole\n", se->path, (int)i,
      (int)j, (int)v, (long long)to);
  size_t bytes = (size_t)(h->grainSize * DISKLIB_SECTOR_SIZE);
  void *buf = SparseAlignedAlloc(bytes);
  // The data is copied before the entry is changed, so if a step fails the entry still names the
  // old grain with its contents intact.
  m->err = SparseUtil_Transfer(se->aio, bytes, FALSE, buf, (uint64)v * DISKLIB_SECTOR_SIZE);
  if (DISKLIB_SUCCEEDED(m->err)) {
    m->err = SparseUtil_Transfer(se->aio, bytes, TRUE, buf, to * DISKLIB_SECTOR_SIZE);
  }
  free(buf);
  if (DISKLIB_SUCCEEDED(m->err)) {
    m->err = SparseUtil_SetEntry(se, i, j, (uint32)to);
  }
  if (DISKLIB_SUCCEEDED(m->err)) {
    table[j] = (uint32)to;
    m->r->orphans.erase(m->r->orphans.begin() + (long)m->next);
  }
}

// Keeps allocEnd in step with the file, as the orphan step and later users of the extent rely on
// it.
DiskLibError Truncate(SparseExtent *se, uint64 bytes) {
  AIOMgrError aerr = AIOMgr_Truncate(se->aio, bytes);
  if (AIOMGR_FAILED(aerr)) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  se->allocEnd = bytes / DISKLIB_SECTOR_SIZE;
  return DISKLIBERR_SUCCESS;
}

} // namespace

// The steps build on each other: excess bytes go first so the file is whole grains, then
// directories and entries are put right, and only then are grains moved, because the move follows
// the entries. It returns at the first failure, leaving earlier steps in place.
DiskLibError SparseCheck_HostedRepair(SparseExtent *se, void *result) {
  HostedCheckResult *r = static_cast<HostedCheckResult *>(result);
  if (r == NULL) {
    return DISKLIBERR_SUCCESS;
  }
  if (r->HeaderError() || !r->clear.empty()) {
    // No repair exists for a broken header or for entries that point nowhere.
    Log(SPARSECHK_LOG "[%s] The extent cannot be repaired\n", se->path);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  const SparseExtentHeader *h = se->header;
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (r->excess > 0) {
    uint64 size = 0;
    AIOMgrError aerr = AIOMgr_GetSize(se->aio, &size);
    if (AIOMGR_FAILED(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
    }
    // The size is read afresh, and the clamp keeps the subtraction from wrapping if the file is
    // now shorter than the excess.
    uint64 newSize = size >= r->excess ? size - r->excess : 0;
    Log(SPARSECHK_LOG "[%s] Truncating %lld bytes from EOF (newsize: %lld)\n", se->path,
        (long long)r->excess, (long long)newSize);
    err = Truncate(se, newSize);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  SparseGeometry geo;
  if (!Sparse_Geometry(se, &geo)) {
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  if (r->dirMismatch) {
    Log(SPARSECHK_LOG "[%s] Rewriting GD/RGD to pregenerated values\n", se->path);
    std::vector<uint32> dir(geo.numGDEs);
    for (int redundant = 0; redundant <= 1; redundant++) {
      uint64 base = redundant ? h->rgdOffset : h->gdOffset;
      for (uint32 i = 0; i < geo.numGDEs; i++) {
        dir[i] = (uint32)(base + geo.gdSectors + (uint64)i * geo.gtSectors);
      }
      err = SparseUtil_RWDirectory(se, TRUE, redundant != 0, dir.data());
      if (DISKLIB_FAILED(err)) {
        Warning(redundant ? SPARSECHK_LOG "[%s] Unable to write out corrected RGD\n"
                          : SPARSECHK_LOG "[%s] Unable to write out corrected GD\n",
                se->path);
        return err;
      }
    }
    // An open extent also holds the directory in memory; without this it would go on using the old
    // table positions.
    if (se->gm != NULL) {
      for (uint32 i = 0; i < geo.numGDEs; i++) {
        se->gm->gd[i] = (uint32)(h->gdOffset + geo.gdSectors + (uint64)i * geo.gtSectors);
      }
    }
  }
  if (r->strayRGT) {
    std::vector<uint32> zeros(geo.numGTEsPerGT, 0);
    for (uint32 i = 0; i < geo.numGDEs; i++) {
      err = SparseUtil_RWTables(se, TRUE, h->rgdOffset + geo.gdSectors + (uint64)i * geo.gtSectors,
                                1, zeros.data());
      if (DISKLIB_FAILED(err)) {
        Warning(SPARSECHK_LOG "[%s] Unable to write out corrected RGT\n", se->path);
        return err;
      }
    }
  }
  for (auto it = r->resolve.rbegin(); it != r->resolve.rend(); ++it) {
    err = SparseUtil_SetEntry(se, it->gdIndex, it->gtIndex, it->value);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  if (r->numOrphans > 0) {
    uint64 size = 0;
    AIOMgrError aerr = AIOMgr_GetSize(se->aio, &size);
    if (AIOMGR_FAILED(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
    }
    se->allocEnd = size / DISKLIB_SECTOR_SIZE;
    uint64 n = r->numOrphans;
    // Where the file would end with all holes closed. With overHead 128, grain size 8, ten grains
    // (end 208) and orphans 2 and 9, newEnd is 192: the grain at 192 moves to 144, and orphan 9 at
    // 200 is simply cut off.
    uint64 newEnd = se->allocEnd - n * h->grainSize;
    Mover m{se, r, newEnd, 0, DISKLIBERR_SUCCESS};
    err = SparseUtil_ForEachGTE(se, FALSE, MoveGrain, &m);
    if (DISKLIB_SUCCEEDED(err)) {
      err = m.err;
    }
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    // Orphans at or above newEnd disappear with the truncation. One still below it means fewer
    // grains had to move than there were holes, so the function stops before cutting anything.
    for (uint32 orphan : r->orphans) {
      if (h->overHead + (uint64)orphan * h->grainSize < newEnd) {
        Log(SPARSECHK_LOG "[%s] Grain #%d was left empty\n", se->path, (int)orphan);
        return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
    }
    Log(SPARSECHK_LOG "[%s] Truncating %d grain(s) for orphan removal\n", se->path, (int)n);
    err = Truncate(se, newEnd * DISKLIB_SECTOR_SIZE);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Accepts NULL, which is what the check hands back when it has nothing to report.
void SparseCheck_HostedFree(void *result) {
  delete static_cast<HostedCheckResult *>(result);
}
