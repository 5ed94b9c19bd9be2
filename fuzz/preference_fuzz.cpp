// Preference files: the fixed settings, the user's preferences and defaults and
// the site's defaults come from files that users and administrators edit; the
// input, split at its NUL bytes, gives those four (the host file only names the
// library folder, so that no file of this machine is read). HOME is the
// harness's own folder. Every layer loads or is refused, lookups answer, and a
// value set and saved by Preference_Exit is read back by the next start.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/preference/preferenceLayersInt.h"

static std::string PreferenceFuzzTake(char *s) {
  std::string text = s != nullptr ? s : "(null)";
  free(s);
  return text;
}

static const char preferenceFuzzValue[] = "a \"quoted\" | value\nwith a line break";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string rest = fuzz::Bytes(data, size);
  std::vector<std::string> parts;
  for (int i = 0; i < 3; i++) {
    size_t nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    rest = nul == std::string::npos ? "" : rest.substr(nul + 1);
  }
  parts.push_back(rest);

  fuzz::Scratch dir;
  for (const char *d : {"/home", "/home/.qorvex", "/etc", "/lib"}) {
    FUZZ_CHECK(mkdir((dir.Dir() + d).c_str(), 0755) == 0);
  }
  std::string host = "libdir = \"" + dir.Dir() + "/lib\"\n";
  dir.Write("etc/config", host.data(), host.size());
  dir.Write("lib/settings", parts[0].data(), parts[0].size());
  dir.Write("home/.qorvex/preferences", parts[1].data(), parts[1].size());
  dir.Write("home/.qorvex/config", parts[2].data(), parts[2].size());
  dir.Write("lib/config", parts[3].data(), parts[3].size());
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", (dir.Dir() + "/home").c_str(), 1);
  PreferenceInt_SetHostFile(dir.Path("etc/config").c_str());

  Preference_Exit();
  FUZZ_CHECK(Preference_Alloc());
  Bool started = Preference_InitWithKey(fuzz::UserKeys());
  Preference_GetBool(FALSE, "hint.fuzz");
  Preference_GetTriState(-1, "fuzz.tristate");
  Preference_GetInt(3, "fuzz.int");
  PreferenceFuzzTake(Preference_GetString("default", "fuzz.string"));
  PreferenceFuzzTake(Preference_GetPathName("~/default", "fuzz.path"));
  PreferenceFuzzTake(Preference_GetHostPathName("$HOME/x", "libdir"));
  Preference_SetString(preferenceFuzzValue, "fuzz.saved");
  Preference_ResetHints();
  Preference_Exit();

  if (started) {
    FUZZ_CHECK(Preference_Alloc());
    if (Preference_InitWithKey(fuzz::UserKeys())) {
      // The fixed settings win over the user's; only a name they leave alone
      // must come back as it was saved.
      std::string saved = PreferenceFuzzTake(Preference_GetString("", "fuzz.saved"));
      if (parts[0].find("fuzz.saved") == std::string::npos) {
        FUZZ_CHECK(saved == preferenceFuzzValue);
      }
    }
    Preference_Exit();
  }
  PreferenceInt_SetHostFile(NULL);
  setenv("HOME", oldHome.c_str(), 1);
  fuzz::EndInput();
  return 0;
}
