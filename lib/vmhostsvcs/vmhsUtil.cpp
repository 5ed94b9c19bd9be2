// The host table: every utility command below the host node with its handler,
// whether it runs as the requesting user and whether it runs on a worker, in
// the order they are registered, then the three request watches.
#include "lib/vmhostsvcs/vmhsUtil.h"

#include <string>

#include "lib/user/log.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

namespace {

// VMHSUTIL_NEVER registers a command without impersonation in any mode; VMHSUTIL_UNLESS_SINGLE
// asks for it only when the instance is not single-user.
enum VMHSUtilImpersonate { VMHSUTIL_NEVER, VMHSUTIL_UNLESS_SINGLE };

// One command of the table. A row fills either handler or handlerWithState and leaves the other
// null; a non-null handlerWithState decides which registration call is used, and worker is then
// not passed on.
struct VMHSUtilRow {
  const char *op; // below the host node
  VMHSCmdHandler handler;
  VMHSCmdHandlerWithArg handlerWithState; // gets the VMHSState
  VMHSUtilImpersonate impersonate;
  Bool worker;
};

// A command is bound by adding a row here; the loop in VMHSCb_RegisterCallbacks needs no change.
// The paths carry no leading "/" because they are appended to the host node's path. Disk creation,
// defragmentation, floppy creation and the raw CD-ROM query are the four worker commands.
const VMHSUtilRow vmhsUtilRows[] = {
    {"util/disk/cmd/##/op/getDiskInfo/", VMHSCbUtilDiskGetDiskInfo, nullptr, VMHSUTIL_UNLESS_SINGLE,
     FALSE},
    {"util/disk/cmd/##/op/createDisk/", VMHSCbUtilDiskCreateDisk, nullptr, VMHSUTIL_UNLESS_SINGLE,
     TRUE},
    {"util/disk/cmd/##/op/getDiskPartitions/", VMHSCbUtilDiskGetDiskPartitions, nullptr,
     VMHSUTIL_UNLESS_SINGLE, FALSE},
    {"util/disk/cmd/##/op/defragmentDisk/", VMHSCbUtilDiskDefragmentDisk, nullptr,
     VMHSUTIL_UNLESS_SINGLE, TRUE},
    {"util/disk/cmd/##/op/reparentDisk/", VMHSCbUtilDiskReparentDisk, nullptr,
     VMHSUTIL_UNLESS_SINGLE, FALSE},
    {"util/vm/cmd/##/op/deleteVM/", nullptr, VMHSCbUtilVMDeleteVM, VMHSUTIL_UNLESS_SINGLE, FALSE},
    {"util/vm/cmd/##/op/createVMCfg/", VMHSCbUtilVMCreateVMCfg, nullptr, VMHSUTIL_UNLESS_SINGLE,
     FALSE},
    {"util/floppy/cmd/##/op/createFloppy/", VMHSCbUtilFloppyCreateFloppy, nullptr,
     VMHSUTIL_UNLESS_SINGLE, TRUE},
    {"util/cdrom/cmd/##/op/getRawSupport/", VMHSCbUtilCdromGetRawSupport, nullptr, VMHSUTIL_NEVER,
     TRUE},
    {"util/tip/cmd/##/op/getNextTip/", VMHSCbUtilTipGetNextTip, nullptr, VMHSUTIL_NEVER, FALSE},
    {"util/access/cmd/##/op/getVmAccess/", VMHSCbUtilAccessGetVmAccess, nullptr, VMHSUTIL_NEVER,
     FALSE},
    {"util/access/cmd/##/op/setVmAccess/", VMHSCbUtilAccessSetVmAccess, nullptr, VMHSUTIL_NEVER,
     FALSE},
    {"util/access/cmd/##/op/hasAdminPriv/", VMHSCbUtilAccessHasAdminPriv, nullptr,
     VMHSUTIL_UNLESS_SINGLE, FALSE},
    {"util/memory/cmd/##/op/getVmMaxMb/", VMHSCbUtilMemoryGetVmMaxMb, nullptr, VMHSUTIL_NEVER,
     FALSE},
    {"util/printer/cmd/##/op/enumPrinters/", VMHSCbUtilPrinterEnumPrinters, nullptr, VMHSUTIL_NEVER,
     FALSE},
    {"util/printer/cmd/##/op/getDefaultPrinter/", VMHSCbUtilPrinterGetDefaultPrinter, nullptr,
     VMHSUTIL_NEVER, FALSE},
    {"util/printer/cmd/##/op/sharePrinter/", VMHSCbUtilPrinterSharePrinter, nullptr, VMHSUTIL_NEVER,
     FALSE},
    {"util/proj/cmd/##/op/createProj/", VMHSCbUtilProjCreateProj, nullptr, VMHSUTIL_NEVER, FALSE},
    {"cmd/##/op/setHostSettings/", nullptr, VMHSCbSetHostSettings, VMHSUTIL_NEVER, FALSE},
};

} // namespace

// Walks the table, then sets up the watches, with one result carried through both: the first
// failure ends the table loop, skips the remaining watches and is what the caller gets.
// Registrations made before the failure are not undone here.
VmdbResult VMHSCb_RegisterCallbacks(VMHSState *vmhs) {
  Bool single = VMHSIsSingleUser(vmhs);
  VmdbResult ret = VMDB_S_OK;
  for (const VMHSUtilRow &row : vmhsUtilRows) {
    // Plain concatenation, so hostPath has to end with "/".
    std::string path = vmhs->hostPath + row.op;
    // For createDisk this gives FALSE on a single-user instance and TRUE otherwise; for getNextTip
    // it is FALSE on both.
    Bool imp = row.impersonate == VMHSUTIL_UNLESS_SINGLE && !single;
    // A handler with an argument runs inline: none of them is a worker command.
    ret = row.handlerWithState != nullptr
              ? VMHSCmd_RegisterHandlerWithArg(vmhs->cmds, path.c_str(), row.handlerWithState, imp,
                                               (UPtr)vmhs)
              : VMHSCmd_RegisterHandler(vmhs->cmds, path.c_str(), row.handler, imp, row.worker);
    if (ret < 0) {
      break;
    }
  }
  const uint32 watch = VMDB_CB_CHANGE_LIST | VMDB_CB_DEFERRABLE;
  const struct {
    std::string path;
    VMHSStateCbFn fn;
  } watches[] = {
      {vmhs->hostPath + "settingsState/new/", VMHSCbSettingsStateChanged},
      {"/user/prefState/new/", VMHSCbPrefStateChanged},
      {"/user/hintsState/new/", VMHSCbPrefStateChanged},
  };
  // The check inside the loop keeps the first error: after a failure no later registration can
  // overwrite ret with a success. Preference and hint requests share one handler, while host
  // settings have their own.
  for (const auto &w : watches) {
    if (ret >= 0) {
      ret = Vmdb_RegisterCallback(vmhs->ctx, w.path.c_str(), watch, (void *)w.fn);
    }
  }
  if (ret < 0) {
    Warning("VMHSCb_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}
