// The preferences mapping: every preference of the preference file and its
// place below the preference value node, the console part ("mks/") first, then
// the user interface part ("vudo/") with its list-like preferences (toolbar
// places and buttons, the Tuvel window positions, the opened objects of the two
// modes, the recent connection destinations) at their places among the scalars.
// Both directions visit the same steps in the same order.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

// Copies settings between a key/value dictionary, reached through the callbacks in ops, and the
// tree of nodes behind ctx. Plain settings are table rows of node, key and defaults. Lists build
// their rows at run time, because a slot number or toolbar name is part of the key, and each read
// and write pair shares the function that names its keys or formats them alike. Node names are
// relative to the current path of ctx, so a list function works only when called at its expected
// node, and it has to leave the path where it found it. A negative result stops the work, except
// for toolbars. The code sets *changed to TRUE but never clears it, so the caller initialises it
// and one flag gathers the outcome of a whole write.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace {

// Both "default" and a NULL first member lead to "unused", so going back from "unused" does not
// give a unique value. The pair of two NULLs closes the table; the pair before it has NULL on one
// side only, so a NULL first member alone does not mark the end.
const VmdbVmCfgEnumMap kHotkeyMap[] = {
    {"default", "unused"}, {"true", "down"}, {"false", "up"}, {NULL, "unused"}, {NULL, NULL},
};

// The last two arguments of a boolean row are separate defaults, the one for reading first. They
// are equal in these rows except for grabOnKeyPress, so a row cannot be shortened to a single
// default without checking it.
const VmdbVmCfgRow kMksRows[] = {
    VmdbVmCfgEnumRow("mks/hotkey/ctrl", "pref.hotkey.control", kHotkeyMap, "true"),
    VmdbVmCfgEnumRow("mks/hotkey/alt", "pref.hotkey.alt", kHotkeyMap, "true"),
    VmdbVmCfgEnumRow("mks/hotkey/shift", "pref.hotkey.shift", kHotkeyMap, "false"),
    VmdbVmCfgBoolRow("mks/grabOnKeyPress", "pref.grabOnKeyPress", FALSE, TRUE),
    VmdbVmCfgBoolRow("mks/grabOnMouseClick", "pref.grabOnMouseClick", TRUE, TRUE),
    VmdbVmCfgBoolRow("mks/grabOnMouseEnter", "pref.motionGrab", TRUE, TRUE),
    VmdbVmCfgBoolRow("mks/ungrabOnMouseLeave", "pref.motionUngrab", TRUE, TRUE),
    VmdbVmCfgBoolRow("mks/hideCursorOnUngrab", "pref.hideCursorOnUngrab", TRUE, TRUE),
    VmdbVmCfgBoolRow("mks/enableCopyPaste", "pref.exchangeSelections", TRUE, TRUE),
    VmdbVmCfgBoolRow("mks/forceRemoteMks", "pref.forceRemoteMks", FALSE, FALSE),
};

// Selects the branch taken in VmdbVmCfgPrefStepRun. The node given beside a list kind is the one
// that branch makes current before it calls the list function, so the two have to change together.
typedef enum VmdbVmCfgPrefStepKind {
  PREF_SCALAR,
  PREF_TARNWELL,         // set TRUE by every read, never written
  PREF_DEFAULT_PATH,     // the one-of "default" / "path"
  PREF_TOOLBAR_POSITION, // at "vudo/view/"
  PREF_TOOLBAR_ITEMS,    // at "vudo/view/"
  PREF_VM_POS,           // at "vudo/vmtuvel/"
  PREF_OPENED_OBJS,      // at "vudo/"
  PREF_MRU_DEST,         // at "vudo/"
} VmdbVmCfgPrefStepKind;

// One entry of the user interface table. Lists and scalars share this one shape so that a single
// array can fix the order of both; which members mean something depends on kind.
struct VmdbVmCfgPrefStep {
  VmdbVmCfgPrefStepKind kind;
  VmdbVmCfgRow row; // the scalar; for a default path its node and key
  const char *name; // the toolbar or the mode
};

// Wraps a plain row; name stays NULL because the scalar branch uses only the row.
constexpr VmdbVmCfgPrefStep PrefRow(const VmdbVmCfgRow &row) {
  return {PREF_SCALAR, row, NULL};
}
// Passes the one default twice, so that reading and writing agree on what a missing key means.
constexpr VmdbVmCfgPrefStep PrefBool(const char *node, const char *key, Bool def) {
  return PrefRow(VmdbVmCfgBoolRow(node, key, def, def));
}
constexpr VmdbVmCfgPrefStep PrefInt(const char *node, const char *key, int32 def) {
  return PrefRow(VmdbVmCfgIntRow(node, key, def, def));
}
// Keeps the two defaults apart because some texts need it: autoFitFullScreen reads as
// "fitHostToGuest" when the key is missing but has no default for writing.
constexpr VmdbVmCfgPrefStep PrefText(const char *node, const char *key, const char *readDefault,
                                     const char *writeDefault) {
  return PrefRow(VmdbVmCfgTextRow(node, key, readDefault, writeDefault));
}
// The row is only a filler with a NULL node and key, so a step of a list kind must not be handed
// to the row functions. The name is needed for toolbars and opened objects and stays NULL for the
// other kinds.
constexpr VmdbVmCfgPrefStep PrefList(VmdbVmCfgPrefStepKind kind, const char *name = NULL) {
  return {kind, VmdbVmCfgTextRow(NULL, NULL), name};
}
// The row serves only to carry the node and the key; VmdbVmCfgPrefStepRun reads these two members
// itself and does not copy the row as a scalar.
constexpr VmdbVmCfgPrefStep PrefDefaultPath(const char *node, const char *key) {
  return {PREF_DEFAULT_PATH, VmdbVmCfgTextRow(node, key), NULL};
}

// The order is the order of execution in both directions, and the first failing step ends the run,
// so it also decides what has been copied by then. A node that has children, such as
// "vudo/view/navBar", comes before them. The "menu" toolbar has a position but no item list,
// unlike the other four. A new toolbar needs its own boolean, position and, if it has buttons,
// items step.
const VmdbVmCfgPrefStep kUISteps[] = {
    PrefList(PREF_TARNWELL),
    PrefDefaultPath("vudo/defaultVMPath", "prefrux.defaultVMPath"),
    PrefDefaultPath("vudo/defaultProjPath", "prefrux.defaultProjPath"),
    PrefBool("vudo/autoFitWindowToGuest", "pref.autoFit", TRUE),
    PrefBool("vudo/autoFitGuestToKVM", "pref.autoFitGuestToKVM", FALSE),
    PrefBool("vudo/autoFitGuestToWindow", "pref.autoFitGuestToWindow", FALSE),
    PrefText("vudo/autoFitFullScreen", "pref.autoFitFullScreen", "fitHostToGuest", NULL),
    PrefBool("vudo/noChrome", "pref.noChrome", FALSE),
    PrefBool("vudo/virtDeskOnly", "pref.virtDeskOnly", TRUE),
    PrefBool("vudo/allowInsanePkgs", "pref.allowInsanePkgs", FALSE),
    PrefText("vudo/webBrowser", "pref.webBrowser", NULL, NULL),
    PrefBool("vudo/allowScreenCapture", "pref.allowScreenCapture", TRUE),
    PrefBool("vudo/allowMovieCapture", "pref.allowMovieCapture", TRUE),
    PrefBool("vudo/kvm", "pref.kvm", FALSE),
    PrefInt("vudo/kvmMenuDelay", "pref.kvmMenuDelay", 400),
    PrefBool("vudo/view/statusBar", "pref.view.statusBar", TRUE),
    PrefBool("vudo/view/navBar", "pref.view.navBar", TRUE),
    PrefText("vudo/view/navBar/type", "pref.view.navBar.type", "favorites", NULL),
    PrefInt("vudo/view/navBar/width", "pref.view.navBar.width", 200),
    PrefBool("vudo/view/tabs", "pref.view.tabs", TRUE),
    PrefText("vudo/view/toolbars/style", "pref.view.toolbars.style", "default", "default"),
    PrefBool("vudo/view/toolbars/text", "pref.view.toolbars.text", TRUE),
    PrefBool("vudo/view/toolbars/menu", "pref.view.toolbars.menu", TRUE),
    PrefList(PREF_TOOLBAR_POSITION, "menu"),
    PrefBool("vudo/view/toolbars/power", "pref.view.toolbars.power", TRUE),
    PrefList(PREF_TOOLBAR_POSITION, "power"),
    PrefList(PREF_TOOLBAR_ITEMS, "power"),
    PrefBool("vudo/view/toolbars/snapshot", "pref.view.toolbars.snapshot", TRUE),
    PrefList(PREF_TOOLBAR_POSITION, "snapshot"),
    PrefList(PREF_TOOLBAR_ITEMS, "snapshot"),
    PrefBool("vudo/view/toolbars/proj", "pref.view.toolbars.proj", TRUE),
    PrefList(PREF_TOOLBAR_POSITION, "proj"),
    PrefList(PREF_TOOLBAR_ITEMS, "proj"),
    PrefBool("vudo/view/toolbars/view", "pref.view.toolbars.view", TRUE),
    PrefList(PREF_TOOLBAR_POSITION, "view"),
    PrefList(PREF_TOOLBAR_ITEMS, "view"),
    PrefBool("vudo/view/homepage", "pref.view.homepage", TRUE),
    PrefBool("vudo/vmtuvel/deviceBarToplevel", "pref.vmtuvel.deviceBarToplevel", TRUE),
    PrefBool("vudo/vmtuvel/autohideFSBar", "pref.vmtuvel.fullscreen.autohide", FALSE),
    PrefBool("vudo/vmtuvel/showStatusBar", "pref.vmtuvel.showStatusBar", TRUE),
    PrefBool("vudo/vmtuvel/confirmOnExit", "pref.vmtuvel.confirmOnExit", FALSE),
    PrefText("vudo/vmtuvel/exit/vmAction", "pref.vmtuvel.exit.vmAction", "suspend", "suspend"),
    PrefText("vudo/vmtuvel/exit/snapshotAction", "pref.vmtuvel.exit.snapshotAction", "autoKeep",
             "autoKeep"),
    PrefList(PREF_VM_POS),
    PrefBool("vudo/vmtuvel/webUpdateOnStartup", "pref.vmtuvel.webUpdateOnStartup", TRUE),
    PrefBool("vudo/saveOpenedObjs", "pref.saveOpenedObjs", TRUE),
    PrefText("vudo/console/currentObj/path", "pref.console.currentObj.path", NULL, NULL),
    PrefText("vudo/console/currentObj/type", "pref.console.currentObj.type", "home", "home"),
    PrefList(PREF_OPENED_OBJS, "console"),
    PrefText("vudo/tarn/currentObj/path", "pref.tarn.currentObj.path", NULL, NULL),
    PrefText("vudo/tarn/currentObj/type", "pref.tarn.currentObj.type", "home", "home"),
    PrefList(PREF_OPENED_OBJS, "tarn"),
    PrefText("vudo/cnxType", "pref.cnxType", "local", "local"),
    PrefBool("vudo/saveDest", "pref.saveDest", TRUE),
    PrefBool("vudo/saveDestUser", "pref.saveDestUser", TRUE),
    PrefList(PREF_MRU_DEST),
    PrefInt("vudo/placement/left", "pref.placement.left", 0),
    PrefInt("vudo/placement/top", "pref.placement.top", 0),
    PrefInt("vudo/placement/right", "pref.placement.right", 0),
    PrefInt("vudo/placement/bottom", "pref.placement.bottom", 0),
    PrefInt("vudo/snapshotManager/left", "pref.snapshotManager.left", 0),
    PrefInt("vudo/snapshotManager/top", "pref.snapshotManager.top", 0),
    PrefInt("vudo/snapshotManager/right", "pref.snapshotManager.right", 0),
    PrefInt("vudo/snapshotManager/bottom", "pref.snapshotManager.bottom", 0),
    PrefInt("vudo/snapshotManager/splitterY", "pref.snapshotManager.splitterY", 0),
    PrefBool("vudo/tip/startup", "pref.tip.startup", TRUE),
    PrefInt("vudo/tip/index", "pref.tip.index", 0),
    PrefText("vudo/webUpdate/checkPeriod", "webUpdate.checkPeriod", "weekly", "weekly"),
    PrefInt("vudo/webUpdate/checkValue", "webUpdate.checkValue", 1),
    PrefText("vudo/webUpdate/lastCheck/time", "webUpdate.checkLast", NULL, NULL),
    PrefText("vudo/webUpdate/lastCheck/status", "webUpdate.lastCheck.status", "done_none",
             "done_none"),
};

// A name formatted from a key pattern and its arguments.
std::string PrefKey(const char *fmt, ...) PRINTF_DECL(1, 2);
// Formats into a fixed buffer and returns a copy, so the result does not depend on the buffer.
// Text beyond 255 characters is cut off without notice, which matters if a longer name is ever put
// into a pattern. Where a caller takes c_str() of the temporary result, the pointer is valid only
// until the end of that full expression.
std::string PrefKey(const char *fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

} // namespace

/*
 * Toolbars, at "vudo/view/"
 */

// The position keys of a toolbar, below "toolbars/<name>".
static void VmdbVmCfgToolbarPositionRows(const char *toolbar, std::string keys[3],
                                         VmdbVmCfgRow rows[3]) {
  // The strings are handed back along with the rows because the rows are built from pointers into
  // them. The caller has to keep keys alive and unchanged until it has finished with rows.
  keys[0] = PrefKey("pref.view.toolbars.%s.position.ix", toolbar);
  keys[1] = PrefKey("pref.view.toolbars.%s.position.newLine", toolbar);
  keys[2] = PrefKey("pref.view.toolbars.%s.position.length", toolbar);
  // An index of -1 stands for no stored position, since 0 is a usable index.
  rows[0] = VmdbVmCfgIntRow("position/ix", keys[0].c_str(), -1, -1);
  rows[1] = VmdbVmCfgBoolRow("position/newLine", keys[1].c_str(), FALSE, FALSE);
  rows[2] = VmdbVmCfgIntRow("position/length", keys[2].c_str(), 0, 0);
}

// Expects "vudo/view" as the current node. For "power" it goes to "toolbars/power" and fills
// "position/ix" there from the key "pref.view.toolbars.power.position.ix". A failure is logged
// here because VmdbVmCfgPrefStepRun drops the result.
VmdbResult VmdbVmCfgReadToolbarPosition(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                        const char *toolbar) {
  std::string node = PrefKey("toolbars/%s", toolbar);
  std::string keys[3];
  VmdbVmCfgRow rows[3];
  VmdbVmCfgToolbarPositionRows(toolbar, keys, rows);
  VmdbResult ret = VmdbVmCfgAtNode(ctx, node.c_str(),
                                   [&] { return VmdbVmCfgReadRows(ctx, ops, rows, 3); });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadToolbarPosition", ret);
}

// Uses the same rows as the read, so keys, nodes and defaults cannot drift apart between the two
// directions.
VmdbResult VmdbVmCfgWriteToolbarPosition(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                         const char *toolbar, Bool *changed) {
  std::string node = PrefKey("toolbars/%s", toolbar);
  std::string keys[3];
  VmdbVmCfgRow rows[3];
  VmdbVmCfgToolbarPositionRows(toolbar, keys, rows);
  VmdbResult ret = VmdbVmCfgAtNode(ctx, node.c_str(),
                                   [&] { return VmdbVmCfgWriteRows(ctx, ops, rows, 3, changed); });
  return VmdbVmCfgLogFailure("VmdbVmCfgWriteToolbarPosition", ret);
}

// With a count of 2 for "power", "item/#0/id/" and "item/#1/id/" are filled from
// "pref.view.toolbars.power.item0.id" and "pref.view.toolbars.power.item1.id". The slot is printed
// in decimal in both the path and the key, and the write has to number its slots in the same way.
VmdbResult VmdbVmCfgReadToolbarItems(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                     const char *toolbar) {
  std::string node = PrefKey("toolbars/%s", toolbar);
  VmdbResult ret = VmdbVmCfgAtNode(ctx, node.c_str(), [&] {
    std::string countKey = PrefKey("pref.view.toolbars.%s.items.count", toolbar);
    int32 count = ops->getInt(ops->dict, -1, "%s", countKey.c_str());
    // The count is stored as it was read, before it is turned into a loop bound. A missing key
    // thus arrives as -1, which is how the write recognises a toolbar without a list of its own.
    VmdbResult r = VmdbVmCfgSetInt(ctx, "items/count/", count);
    count = VmdbVmCfgSlotCount(count);
    for (int32 slot = 0; r >= 0 && slot < count; slot++) {
      std::string path = PrefKey("item/#%d/id/", slot);
      std::string key = PrefKey("pref.view.toolbars.%s.item%d.id", toolbar, slot);
      r = VmdbVmCfgReadString(ctx, path.c_str(), ops, key.c_str(), NULL);
    }
    return r;
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadToolbarItems", ret);
}

VmdbResult VmdbVmCfgWriteToolbarItems(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                      const char *toolbar, Bool *changed) {
  std::string node = PrefKey("toolbars/%s", toolbar);
  VmdbResult ret = VmdbVmCfgAtNode(ctx, node.c_str(), [&] {
    int32 count = -1;
    VmdbResult r = Vmdb_GetInt(ctx, "items/count/", &count);
    // A count of -1 means that the toolbar has no item list, so the write leaves the keys of the
    // file as they are instead of storing an empty list. This differs from a count of 0, which is
    // written.
    if (r < 0 || count == -1) {
      return r;
    }
    std::string countKey = PrefKey("pref.view.toolbars.%s.items.count", toolbar);
    // Written with -1 as its default, the same value that the read takes for a missing key.
    r = VmdbVmCfgWriteInt(ctx, "items/count/", ops, countKey.c_str(), -1, changed);
    count = VmdbVmCfgSlotCount(count);
    for (int32 slot = 0; r >= 0 && slot < count; slot++) {
      std::string path = PrefKey("item/#%d/id/", slot);
      std::string key = PrefKey("pref.view.toolbars.%s.item%d.id", toolbar, slot);
      r = VmdbVmCfgWriteString(ctx, path.c_str(), ops, key.c_str(), NULL, changed);
    }
    return r;
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgWriteToolbarItems", ret);
}

/*
 * Opened objects of a mode, at "vudo/"
 */

// The fields of slot n of the mode, below its element.
static void VmdbVmCfgOpenedObjRows(const char *mode, int32 n, std::string keys[6],
                                   VmdbVmCfgRow rows[6]) {
  // The position in this list matters: "type" has to stay first, as the loop gives the default
  // "home" to index 0 and none to the other fields.
  static const char *const kFields[] = {"type", "path", "file", "name", "dest", "user"};
  for (int i = 0; i < 6; i++) {
    // For mode "console", slot 2 and the first field this gives "pref.console.openedObj2.type".
    keys[i] = PrefKey("pref.%s.openedObj%d.%s", mode, n, kFields[i]);
    rows[i] = VmdbVmCfgTextRow(kFields[i], keys[i].c_str(), i == 0 ? "home" : NULL,
                               i == 0 ? "home" : NULL);
  }
}

// Rebuilds the list of one mode from the slots that the file marks as present. Slots keep their
// numbers: with maxNum 3 and slot 1 not present, the elements are #0 and #2.
VmdbResult VmdbVmCfgReadOpenedObjs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *mode) {
  VmdbVmCfgSavedPath saved(ctx);
  std::string array = PrefKey("%s/openedObj", mode);
  // The old list is removed first, since the loop only adds elements and would leave those of
  // slots that are no longer in the file.
  VmdbResult ret = Vmdb_Unset(ctx, array.c_str());
  std::string maxKey = PrefKey("pref.%s.openedObj.maxNum", mode);
  int32 count = VmdbVmCfgSlotCount(ops->getInt(ops->dict, 0, "%s", maxKey.c_str()));
  for (int32 n = 0; ret >= 0 && n < count; n++) {
    std::string present = PrefKey("pref.%s.openedObj%d.present", mode, n);
    // A missing flag counts as not present, so a gap in the numbering is skipped and does not end
    // the loop.
    if (!ops->getBool(ops->dict, FALSE, "%s", present.c_str())) {
      continue;
    }
    std::string keys[6];
    VmdbVmCfgRow rows[6];
    VmdbVmCfgOpenedObjRows(mode, n, keys, rows);
    // The element number is hexadecimal while the keys use decimal: slot 10 is
    // "console/openedObj/#a" in the tree and "openedObj10" in the file.
    std::string element = PrefKey("%s/openedObj/#%x", mode, (unsigned)n);
    ret = Vmdb_SetCurrentPath(ctx, element.c_str());
    if (ret >= 0) {
      ret = VmdbVmCfgReadRows(ctx, ops, rows, 6);
      // Goes up the three levels of mode, "openedObj" and element, because the next element path
      // is again relative to the starting node. This happens even when the rows failed, and the
      // earlier failure takes precedence over the result of going back.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, "../../../");
      ret = ret < 0 ? ret : back;
    }
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadOpenedObjs", ret);
}

// Writes one group of keys for each element visited, using the element's number as the slot number
// in the key.
VmdbResult VmdbVmCfgWriteOpenedObjs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *mode,
                                    Bool *changed) {
  int32 count = 0;
  VmdbResult ret = VmdbVmCfgWriteElements(
      ctx, PrefKey("%s/openedObj/#", mode).c_str(),
      [&](int32 n) {
        std::string keys[6];
        VmdbVmCfgRow rows[7];
        // The shared helper fills six rows starting at the second place, which leaves rows[0] free
        // for the flag that is particular to the write.
        VmdbVmCfgOpenedObjRows(mode, n, keys, rows + 1);
        std::string present = PrefKey("pref.%s.openedObj%d.present", mode, n);
        rows[0] = VmdbVmCfgBoolRow("present", present.c_str(), FALSE, FALSE);
        return VmdbVmCfgWriteRows(ctx, ops, rows, 7, changed);
      },
      &count);
  // On a failure maxNum keeps its old value, although keys of elements visited earlier may already
  // have been written.
  if (ret < 0) {
    return ret;
  }
  // Written last because count is known only once the elements have been visited. The read uses
  // this number as the bound of its loop.
  return VmdbVmCfgDictSetInt(ops, PrefKey("pref.%s.openedObj.maxNum", mode).c_str(), 0, count,
                             changed);
}

/*
 * Recent connection destinations, at "vudo/"
 */

VmdbResult VmdbVmCfgReadMRUDest(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  // Each present slot of the file becomes an element under "mruDest/item", and the limit, 8 if the
  // file has none, is kept beside the list.
  VmdbVmCfgSavedPath saved(ctx);
  // Only the items are removed, not the whole "mruDest" node; the limit is overwritten just below.
  VmdbResult ret = Vmdb_Unset(ctx, "mruDest/item");
  int32 maxItems = ops->getInt(ops->dict, 8, "%s", "pref.mruDest.maxItems");
  if (ret >= 0) {
    ret = VmdbVmCfgSetInt(ctx, "mruDest/maxItems", maxItems);
  }
  int32 count = VmdbVmCfgSlotCount(maxItems);
  for (int32 i = 0; ret >= 0 && i < count; i++) {
    if (!ops->getBool(ops->dict, FALSE, "%s", PrefKey("pref.mruDest%d.present", i).c_str())) {
      continue;
    }
    std::string dest = PrefKey("pref.mruDest%d.destString", i);
    std::string user = PrefKey("pref.mruDest%d.user", i);
    ret = Vmdb_SetCurrentPath(ctx, PrefKey("mruDest/item/#%x/", (unsigned)i).c_str());
    if (ret >= 0) {
      ret = VmdbVmCfgSetBool(ctx, "present", TRUE);
      if (ret >= 0) {
        // Stores the slot number as a value of the element as well, because the write chooses the
        // slot by "index" and not by the element's name.
        ret = VmdbVmCfgSetInt(ctx, "index", i);
      }
      if (ret >= 0) {
        ret = VmdbVmCfgReadString(ctx, "destString", ops, dest.c_str(), NULL);
      }
      if (ret >= 0) {
        ret = VmdbVmCfgReadString(ctx, "user", ops, user.c_str(), NULL);
      }
      // Up past the element, "item" and "mruDest", so that the next relative path starts from the
      // same node again. It also runs after a failed read of a field.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, "../../..");
      ret = ret < 0 ? ret : back;
    }
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadMRUDest", ret);
}

// Clears the slots, writes the limit, then walks the elements. The clearing is needed because a
// destination that has gone from the tree is not visited by the walk and would otherwise stay in
// the file.
VmdbResult VmdbVmCfgWriteMRUDest(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbVmCfgSavedPath saved(ctx);
  // Every slot the file had is emptied first; the elements then fill the slots
  // their "index" names. These plain sets alone do not count as a change.
  int32 fileMax = VmdbVmCfgSlotCount(ops->getInt(ops->dict, 8, "%s", "pref.mruDest.maxItems"));
  for (int32 i = 0; i < fileMax; i++) {
    ops->setBool(ops->dict, FALSE, "%s", PrefKey("pref.mruDest%d.present", i).c_str());
    ops->setString(ops->dict, "", "%s", PrefKey("pref.mruDest%d.destString", i).c_str());
    ops->setString(ops->dict, "", "%s", PrefKey("pref.mruDest%d.user", i).c_str());
  }
  VmdbResult ret = VmdbVmCfgWriteInt(ctx, "mruDest/maxItems", ops, "pref.mruDest.maxItems", 8,
                                     changed);
  char element[VMDB_MAX_PATH] = "mruDest/item/#";
  // The same buffer is both the starting point and the result, so each call moves on from the
  // element found last. Only VMDB_S_OK continues the walk: a negative result is a failure, and
  // another non-negative one is the end of the list.
  while (ret >= 0 && (ret = Vmdb_GetNextSibling(ctx, element, element)) == VMDB_S_OK) {
    // A copy of the element path, to which the field names are appended, so the buffer stays
    // intact for the next step of the walk.
    std::string base = element;
    Bool present = FALSE;
    ret = Vmdb_GetBool(ctx, (base + "present").c_str(), &present);
    if (ret < 0) {
      break;
    }
    if (!present) {
      *changed = TRUE;
      // Nothing more to write for this element, as no slot gets its flag back without reaching the
      // set below.
      continue;
    }
    int32 index = 0;
    ret = Vmdb_GetInt(ctx, (base + "index").c_str(), &index);
    if (ret < 0) {
      break;
    }
    // The index, not the order of the walk, picks the slot: an element with index 3 goes to
    // "pref.mruDest3" even if it is visited first.
    ops->setBool(ops->dict, TRUE, "%s", PrefKey("pref.mruDest%d.present", index).c_str());
    ret = VmdbVmCfgWriteString(ctx, (base + "destString").c_str(), ops,
                               PrefKey("pref.mruDest%d.destString", index).c_str(), NULL, changed);
    if (ret >= 0) {
      ret = VmdbVmCfgWriteString(ctx, (base + "user").c_str(), ops,
                                 PrefKey("pref.mruDest%d.user", index).c_str(), NULL, changed);
    }
  }
  // Turns the non-negative result that ended the walk into plain success.
  return ret < 0 ? ret : VMDB_S_OK;
}

/*
 * Tuvel window positions, at "vudo/vmtuvel/"
 */

static void VmdbVmCfgVMPosRows(int32 n, std::string keys[4], VmdbVmCfgRow rows[4]) {
  // The index key has to stay first, since the read tests keys[0] to find out whether the slot is
  // in use.
  keys[0] = PrefKey("pref.vmtuvel.vmPos%d.index", n);
  keys[1] = PrefKey("pref.vmtuvel.vmPos%d.vmPath", n);
  keys[2] = PrefKey("pref.vmtuvel.vmPos%d.geometry", n);
  keys[3] = PrefKey("pref.vmtuvel.vmPos%d.fullscreen", n);
  // The default of -1 doubles as the mark of an unused slot and has to match the value that
  // VmdbVmCfgReadVMPos compares with.
  rows[0] = VmdbVmCfgIntRow("index", keys[0].c_str(), -1, -1);
  rows[1] = VmdbVmCfgTextRow("vmPath", keys[1].c_str());
  rows[2] = VmdbVmCfgTextRow("geometry", keys[2].c_str());
  rows[3] = VmdbVmCfgBoolRow("fullscreen", keys[3].c_str(), FALSE, FALSE);
}

// Drops the old positions, stores the limit and then fills one element per used slot. Slots have
// no separate present flag here; a missing index, read as -1, makes the loop skip the slot.
VmdbResult VmdbVmCfgReadVMPos(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = Vmdb_Unset(ctx, "vmPos");
  int32 max = ops->getInt(ops->dict, 8, "%s", "pref.vmtuvel.maxVMPos");
  if (ret >= 0) {
    ret = VmdbVmCfgSetInt(ctx, "maxVMPos", max);
  }
  int32 count = VmdbVmCfgSlotCount(max);
  for (int32 n = 0; ret >= 0 && n < count; n++) {
    std::string keys[4];
    VmdbVmCfgRow rows[4];
    VmdbVmCfgVMPosRows(n, keys, rows);
    if (ops->getInt(ops->dict, -1, "%s", keys[0].c_str()) == -1) {
      continue;
    }
    ret = Vmdb_SetCurrentPath(ctx, PrefKey("vmPos/#%x/", (unsigned)n).c_str());
    if (ret >= 0) {
      ret = VmdbVmCfgReadRows(ctx, ops, rows, 4);
      // Only two levels up, since the path is "vmPos" and the element, without a mode or "item"
      // level as in the other lists.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, "../../");
      ret = ret < 0 ? ret : back;
    }
  }
  return ret;
}

// The limit goes first, and a failure there leaves the positions in the file untouched.
VmdbResult VmdbVmCfgWriteVMPos(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbResult ret = VmdbVmCfgWriteInt(ctx, "maxVMPos", ops, "pref.vmtuvel.maxVMPos", 8, changed);
  if (ret < 0) {
    return ret;
  }
  // Receives the count from the walk but is not stored: the read goes by maxVMPos and the index of
  // each slot, so the file needs no count.
  int32 count = 0;
  return VmdbVmCfgWriteElements(
      ctx, "vmPos/#",
      [&](int32 n) {
        std::string keys[4];
        VmdbVmCfgRow rows[4];
        VmdbVmCfgVMPosRows(n, keys, rows);
        return VmdbVmCfgWriteRows(ctx, ops, rows, 4, changed);
      },
      &count);
}

/*
 * The whole preferences
 */

VmdbResult VmdbVmCfgReadMksPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  return VmdbVmCfgReadRows(ctx, ops, kMksRows, ARRAYSIZE(kMksRows));
}

VmdbResult VmdbVmCfgWriteMksPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWriteRows(ctx, ops, kMksRows, ARRAYSIZE(kMksRows), changed);
}

// One step of the user interface part in either direction; changed is NULL
// for a read.
static VmdbResult VmdbVmCfgPrefStepRun(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                       const VmdbVmCfgPrefStep &step, Bool *changed) {
  // The presence of changed is the only sign of the direction, so a write has to pass a real
  // pointer all the way down.
  Bool write = changed != NULL;
  switch (step.kind) {
  case PREF_SCALAR:
    return write ? VmdbVmCfgWriteRows(ctx, ops, &step.row, 1, changed)
                 : VmdbVmCfgReadRows(ctx, ops, &step.row, 1);
  case PREF_TARNWELL:
    return write ? VMDB_S_OK : VmdbVmCfgSetBool(ctx, "vudo/tarnwellMode", TRUE);
  case PREF_DEFAULT_PATH: {
    // The chosen path is kept one level below the node that holds the choice, for example in
    // "vudo/defaultVMPath/path".
    std::string child = std::string(step.row.node) + "/path";
    if (!write) {
      char *path = ops->getString(ops->dict, "", "%s", step.row.key);
      VmdbResult ret;
      // A missing and an empty value both mean "default". A value of "/vms" instead sets the node
      // to "path" and its child to "/vms".
      if (path == NULL || path[0] == '\0') {
        ret = VmdbVmCfgSetString(ctx, step.row.node, "default");
      } else {
        ret = VmdbVmCfgSetString(ctx, step.row.node, "path");
        if (ret >= 0) {
          ret = VmdbVmCfgSetString(ctx, child.c_str(), path);
        }
      }
      // The string belongs to this function. It is released only here, after its last use and for
      // both outcomes; free accepts NULL.
      free(path);
      return ret;
    }
    char *which = NULL;
    VmdbResult ret = Vmdb_AllocGet(ctx, NULL, step.row.node, &which);
    if (ret < 0) {
      return ret;
    }
    Bool isPath = which != NULL && strcmp(which, "path") == 0;
    free(which);
    // Only the exact text "path" copies the child. Any other choice, including none at all,
    // empties the key below, which the next read turns back into "default".
    if (isPath) {
      return VmdbVmCfgWriteString(ctx, child.c_str(), ops, step.row.key, "", changed);
    }
    return VmdbVmCfgDictSetString(ops, step.row.key, "", "", changed);
  }
  case PREF_TOOLBAR_POSITION:
    // A toolbar that cannot be copied does not stop the preferences.
    VmdbVmCfgAtNode(ctx, "vudo/view", [&] {
      return write ? VmdbVmCfgWriteToolbarPosition(ctx, ops, step.name, changed)
                   : VmdbVmCfgReadToolbarPosition(ctx, ops, step.name);
    });
    // The result of the step is dropped on purpose and success returned; a failure has already
    // been logged inside the toolbar functions.
    return VMDB_S_OK;
  case PREF_TOOLBAR_ITEMS:
    VmdbVmCfgAtNode(ctx, "vudo/view", [&] {
      return write ? VmdbVmCfgWriteToolbarItems(ctx, ops, step.name, changed)
                   : VmdbVmCfgReadToolbarItems(ctx, ops, step.name);
    });
    // Dropped in the same way as for the position, so a failing item list does not keep the
    // following steps from running.
    return VMDB_S_OK;
  case PREF_VM_POS:
    // Unlike the toolbars, a failure in this list or in the two below is returned and ends the
    // whole run.
    return VmdbVmCfgAtNode(ctx, "vudo/vmtuvel", [&] {
      return write ? VmdbVmCfgWriteVMPos(ctx, ops, changed) : VmdbVmCfgReadVMPos(ctx, ops);
    });
  case PREF_OPENED_OBJS:
    return VmdbVmCfgAtNode(ctx, "vudo", [&] {
      return write ? VmdbVmCfgWriteOpenedObjs(ctx, ops, step.name, changed)
                   : VmdbVmCfgReadOpenedObjs(ctx, ops, step.name);
    });
  case PREF_MRU_DEST:
    return VmdbVmCfgAtNode(ctx, "vudo", [&] {
      return write ? VmdbVmCfgWriteMRUDest(ctx, ops, changed) : VmdbVmCfgReadMRUDest(ctx, ops);
    });
  default:
    NOT_REACHED();
  }
}

// Runs the table from top to bottom and stops at the first failure. Steps done before it are not
// undone, and in a write *changed may already be TRUE by then.
static VmdbResult VmdbVmCfgUIPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  for (const VmdbVmCfgPrefStep &step : kUISteps) {
    VmdbResult ret = VmdbVmCfgPrefStepRun(ctx, ops, step, changed);
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgReadUIPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  // The NULL is what makes every step run as a read.
  return VmdbVmCfgUIPrefs(ctx, ops, NULL);
}

// changed must not be NULL, since the steps below would then read from the file instead of writing
// to it.
VmdbResult VmdbVmCfgWriteUIPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgUIPrefs(ctx, ops, changed);
}

// The user interface part is reached only if the console part succeeded; otherwise the failure of
// the console part is returned.
VmdbResult VmdbVmCfgReadPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops) {
  VmdbResult ret = VmdbVmCfgReadMksPrefs(ctx, ops);
  return ret < 0 ? ret : VmdbVmCfgReadUIPrefs(ctx, ops);
}

// Both parts share the one flag, so a change in either shows in it. If the console part fails, the
// user interface keys are not touched.
VmdbResult VmdbVmCfgWritePrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbResult ret = VmdbVmCfgWriteMksPrefs(ctx, ops, changed);
  return ret < 0 ? ret : VmdbVmCfgWriteUIPrefs(ctx, ops, changed);
}
