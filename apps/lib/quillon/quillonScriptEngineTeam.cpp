// The script engine's power commands on a team: start, stop, suspend and reset
// of a ".vmtm". The team power operations are not in the library yet; until
// they are, each of these ends its inner job with "not supported", so that
// it fails as a failed operation does. A team that is not powered on still
// stops, suspends and resets at once with success, without reaching here.
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"

void QuillonScriptEngine_StartTeamPower(QuillonScriptEngine *e, int32) {
  QuillonJob_Complete(e->innerJob, e->target, QUILLON_ERROR_NOT_SUPPORTED);
}
