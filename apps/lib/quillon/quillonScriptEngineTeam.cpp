// The script engine's power commands on a team: start, stop, suspend and reset
// of a ".vmtm", on the inner job. start hands the team file to the desktop
// program (launch mode 1), which powers the members on; its job completes at
// once. A team that is not powered on stops, suspends and resets at once with
// success, without reaching here.
#include "apps/lib/quillon/quillonScriptEngineInt.h"
#include "apps/lib/quillon/quillonTeamPower.h"
#include "apps/lib/quillon/quillonVMPower.h"

#define QUILLON_SCRIPT_TEAM_START_OPTIONS QUILLON_POWEROP_ALLOW_HEADLESS
#define QUILLON_SCRIPT_TEAM_OPTIONS 0

void QuillonScriptEngine_StartTeamPower(QuillonScriptEngine *e, int32 operation) {
  switch (operation) {
  case QUILLON_SCRIPT_TEAM_POWER_ON:
    QuillonVMTeam_PowerOn(e->target, QUILLON_SCRIPT_TEAM_START_OPTIONS, NULL, QUILLON_LAUNCH_UI,
                          e->innerJob);
    return;
  case QUILLON_SCRIPT_TEAM_POWER_OFF:
    QuillonVMTeam_PowerOff(e->target, QUILLON_SCRIPT_TEAM_OPTIONS, e->innerJob);
    return;
  case QUILLON_SCRIPT_TEAM_RESET:
    QuillonVMTeam_Reset(e->target, QUILLON_SCRIPT_TEAM_OPTIONS, e->innerJob);
    return;
  case QUILLON_SCRIPT_TEAM_SUSPEND:
    QuillonVMTeam_Suspend(e->target, QUILLON_SCRIPT_TEAM_OPTIONS, e->innerJob);
    return;
  default:
    QuillonScriptEngine_Finish(e, QUILLON_FAIL);
    return;
  }
}
