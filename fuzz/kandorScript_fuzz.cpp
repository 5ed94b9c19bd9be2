// kandor's script text as the engine reads it: lines (CR, LF and their pairs,
// comments, blank lines) with their numbers, the tokens of each line (blanks,
// quotes, trailing comments, at most 99), every token's variables expanded,
// set and default lines changing the variables, sleep counts; and the
// command line's "-d" defines, one argument a line. The text ends at its
// first NUL, as a script's code does. What must hold: line numbers only grow,
// a line never reaches past the text, every token lies inside its line, and a
// sleep count is refused or within its bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/kandor/kandor.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"
#include "fuzz/fuzzUtil.h"

namespace {

void KandorFuzzScript(const std::string &text) {
  QuillonScriptEngine *e = new QuillonScriptEngine();
  e->lineNumber = 1;
  e->text = strdup(text.c_str());
  e->textEnd = e->text + strlen(e->text);
  e->pos = e->text;
  QuillonScriptEngine_SetVariable(e, "X", "1");
  QuillonScriptEngine_SetVariable(e, "Path", "/vms/a b/%X%.rux");
  int32 lastLine = 0;
  int lines = 0;
  while (QuillonScriptEngine_ReadLine(e) && lines++ < 10000) {
    FUZZ_CHECK(e->lineNumber > lastLine);
    lastLine = e->lineNumber;
    FUZZ_CHECK(e->lineEnd >= e->pos && e->lineEnd <= e->textEnd);
    FUZZ_CHECK(e->tokenCount >= 0 && e->tokenCount <= QUILLON_SCRIPT_MAX_TOKENS);
    for (int32 i = 0; i < e->tokenCount; i++) {
      FUZZ_CHECK(e->tokens[i] >= e->pos && e->tokens[i] <= e->lineEnd);
      char *expanded = QuillonScriptEngine_Token(e, i + 1);
      FUZZ_CHECK(expanded != nullptr);
      free(expanded);
    }
    const QuillonScriptCommand *command = e->tokenCount > 0
                                              ? QuillonScriptEngine_FindCommand(e->tokens[0])
                                              : nullptr;
    if (command != nullptr && e->tokenCount >= 2 && strcmp(command->name, "set") == 0) {
      char *value = QuillonScriptEngine_Token(e, 3);
      // A value that doubles on every line grows without end; the harness
      // stops it where it is far larger than any script's.
      if (value != nullptr && strlen(value) < 65536) {
        QuillonScriptEngine_SetVariable(e, e->tokens[1], value);
      }
      free(value);
    } else if (command != nullptr && e->tokenCount >= 2 && strcmp(command->name, "default") == 0 &&
               QuillonScriptEngine_GetVariable(e, e->tokens[1]) == nullptr) {
      QuillonScriptEngine_SetVariable(e, e->tokens[1], e->tokenCount >= 3 ? e->tokens[2] : "");
    } else if (command != nullptr && strcmp(command->name, "sleep") == 0) {
      char *count = QuillonScriptEngine_Token(e, 2);
      int32 seconds = QuillonScriptEngine_ParseSeconds(count);
      FUZZ_CHECK(seconds >= -1 && seconds <= QUILLON_SCRIPT_MAX_SLEEP_SECONDS);
      free(count);
    }
    if (!QuillonScriptEngine_SkipLineEnd(e)) {
      break;
    }
    e->lineNumber++;
  }
  QuillonScriptEngine_Destroy(e);
}

void KandorFuzzDefines(const std::string &text) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size() && args.size() < 64) {
    size_t end = text.find('\n', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  std::vector<char *> argv;
  int32 defines = 0;
  for (std::string &a : args) {
    argv.push_back(&a[0]);
    defines += a.size() >= 2 && a[0] == '-' && (a[1] == 'd' || a[1] == 'D') ? 1 : 0;
  }
  int32 count = -1;
  char **names = nullptr;
  char **values = nullptr;
  KandorCollectDefines((int)argv.size(), argv.data(), &count, &names, &values);
  FUZZ_CHECK(count == defines);
  for (int32 i = 0; i < count; i++) {
    FUZZ_CHECK(names[i] != nullptr && values[i] != nullptr);
    FUZZ_CHECK(strchr(names[i], '=') == nullptr);
  }
  KandorFreeDefines(count, names, values);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  text = text.substr(0, text.find('\0'));
  KandorFuzzScript(text);
  KandorFuzzDefines(text);
  return 0;
}
