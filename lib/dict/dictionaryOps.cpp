// Operations on whole dictionaries: merging, bulk setting, iteration and the flat
// serialised form, logging, "name=value" texts, the header and "#!" lines of
// generated files, derived file names and typed access under formatted names.
// Values of names ending in ".key" are secrets and never reach the log.
#include "lib/dict/dictionary.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "lib/dict/dictionaryInt.h"
#include "lib/file/pathUtil.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"

// Size of the buffer in which the typed accessors at the end build their names. vsnprintf cuts
// longer text, so a formatted name keeps at most 1023 characters plus its NUL.
#define DICT_FMT_NAME_SIZE 1024
#define DICT_VALUE_TEXT_SIZE 1000

/*
 * Merging and bulk setting
 */

void Dictionary_Merge(Dictionary *dst, Dictionary *src) {
  VERIFY(dst != NULL && src != NULL);
  for (DictionaryEntry *se = src->firstEntry; se != NULL; se = se->next) {
    DictionaryEntry *de = Dictionary_FindEntry(dst, se->name);
    if (de == NULL) {
      // The address of the union serves for every type, because all its members start at the same
      // address. Strings are duplicated, so src can be freed afterwards.
      DictionaryEntry *e = DictionaryNewEntry(dst, se->name, se->type, &se->value, DICT_LEVEL_SET);
      // A new entry starts out unmodified, so the merge has to mark it as changed itself.
      e->modified = TRUE;
      continue;
    }
    // When just one side is untyped, it takes on the type of the other. For example, a loaded text
    // "5" merged into a DICT_INT entry becomes the number 5 before the types are compared.
    if (se->type == DICT_ANY && de->type != DICT_ANY) {
      DictionaryConvert(se, de->type);
    } else if (de->type == DICT_ANY && se->type != DICT_ANY) {
      DictionaryConvert(de, se->type);
    }
    // Both sides are typed here and disagree, for example DICT_BOOL against DICT_INT. The dst
    // entry keeps its value, level and modified flag, and the merge goes on with the next entry.
    if (de->type != se->type) {
      Warning("type mismatch updating %s -- not changing\n", se->name);
      continue;
    }
    DictionarySetValue(de, &se->value, se->type);
    de->level = DICT_LEVEL_SET;
    // Set even when the new value equals the old one; the result of DictionarySetValue is not
    // consulted.
    de->modified = TRUE;
  }
}

// Gives one value to the existing entries whose names start with prefix; no entry is created.
// value must point to a value of the given type, just as for a single set. An empty prefix matches
// every entry.
void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, int type,
                                 const void *value) {
  VERIFY(dict != NULL && prefix != NULL);
  // Flag bits passed along with the type must go, or the comparison with e->type below would fail.
  type &= DICT_TYPE_MASK;
  size_t prefixLen = strlen(prefix);
  for (DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (strncmp(e->name, prefix, prefixLen) != 0) {
      continue;
    }
    if (e->type == DICT_ANY) {
      DictionaryConvert(e, type);
    }
    // An entry that already has another type is skipped silently, so a bulk set never changes the
    // type of a typed entry.
    if ((int)e->type == type) {
      DictionarySetValue(e, value, type);
      e->level = DICT_LEVEL_SET;
      e->modified = TRUE;
    }
  }
}

/*
 * Iteration, serialisation and the log
 */

// The value as iteration and serialisation show it; numbers live in a buffer that
// the next call on this thread overwrites. NULL for an unset string.
static const char *DictionaryValueText(const DictionaryEntry *e) {
  static thread_local char numberText[DICT_VALUE_TEXT_SIZE];
  switch (e->type) {
  case DICT_ANY:
  case DICT_STRING:
    return e->value.stringValue;
  case DICT_BOOL:
    return e->value.boolValue ? "true" : "false";
  case DICT_INT:
    snprintf(numberText, sizeof numberText, "%d", e->value.intValue);
    return numberText;
  case DICT_DOUBLE:
    snprintf(numberText, sizeof numberText, "%g", e->value.doubleValue);
    return numberText;
  case DICT_TRISTATE:
    // The default state is tested first, because the truth test after it would show any other
    // nonzero value as "true".
    return e->value.tristateValue == TRISTATE_DEFAULT ? "default"
           : e->value.tristateValue                   ? "true"
                                                      : "false";
  default:
    NOT_REACHED();
  }
}

// Calls fn for the entries in list order and returns how many it was called for. The index passed
// to fn counts visited entries only, so skipped defaults leave no gaps. fn must not free the
// current entry, whose next pointer is read after the call, and must copy a number's text if it
// wants to keep it.
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *data, Bool includeDefaults) {
  VERIFY(dict != NULL && fn != NULL);
  int count = 0;
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (!includeDefaults && e->level == DICT_LEVEL_DEFAULT) {
      continue;
    }
    fn(e->name, DictionaryValueText(e), count, data);
    count++;
  }
  return count;
}

// Each entry as its name and a NUL, then 0, the value text and a NUL, or a single
// 1 when there is no value.
static void DictionarySerializeEntries(Dictionary *dict, char **buf, size_t *size,
                                       Bool skipDefaults) {
  VERIFY(dict != NULL && buf != NULL && size != NULL);
  std::string out;
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    // A default that was modified is still written, unlike in Dictionary_Iterate, which goes by
    // the level alone.
    if (skipDefaults && e->level == DICT_LEVEL_DEFAULT && !e->modified) {
      continue;
    }
    // The added 1 takes in the terminating NUL. An integer entry "a" with value 5 becomes the five
    // bytes a, NUL, NUL, 5, NUL; an unset string "a" becomes a, NUL, 1; and an empty string "a"
    // becomes a, NUL, NUL, NUL. Unset and empty thus stay distinct.
    out.append(e->name, strlen(e->name) + 1);
    const char *text = DictionaryValueText(e);
    if (text == NULL) {
      out.push_back('\1');
    } else {
      out.push_back('\0');
      out.append(text, strlen(text) + 1);
    }
  }
  *size = out.size();
  *buf = NULL;
  // With no entries to write, the caller gets NULL and size 0; otherwise the buffer is newly
  // allocated and handed over to the caller.
  if (!out.empty()) {
    *buf = (char *)Util_SafeMalloc(out.size());
    memcpy(*buf, out.data(), out.size());
  }
}

void Dictionary_Serialize(Dictionary *dict, char **buf, size_t *size) {
  DictionarySerializeEntries(dict, buf, size, FALSE);
}

void Dictionary_SerializeNonDefaults(Dictionary *dict, char **buf, size_t *size) {
  DictionarySerializeEntries(dict, buf, size, TRUE);
}

// Names ending in ".key" hold keys or pass phrases.
static Bool DictionaryIsSecretName(const char *name) {
  size_t len = strlen(name);
  // The length test keeps the pointer from moving before the start of a short name. Case is
  // ignored as in lookups, so "disk.KEY" counts too.
  return len >= 4 && strcasecmp(name + len - 4, ".key") == 0;
}

// Logs the entries that are not at the default level. The texts differ from those of
// DictionaryValueText: booleans are in capitals and tristates appear as their number.
void Dictionary_Log(Dictionary *dict) {
  VERIFY(dict != NULL);
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->level == DICT_LEVEL_DEFAULT) {
      continue;
    }
    // This test has to come before the switch, so that no branch can print the value whatever type
    // the entry has.
    if (DictionaryIsSecretName(e->name)) {
      Log("DICT %25s = <not printed>\n", e->name);
      continue;
    }
    switch (e->type) {
    case DICT_ANY:
    case DICT_STRING:
      Log("DICT %25s = %s\n", e->name, e->value.stringValue != NULL ? e->value.stringValue : "");
      break;
    case DICT_BOOL:
      Log("DICT %25s = %s\n", e->name, e->value.boolValue ? "TRUE" : "FALSE");
      break;
    case DICT_INT:
      Log("DICT %25s = %i\n", e->name, e->value.intValue);
      break;
    case DICT_TRISTATE:
      Log("DICT %25s = %i\n", e->name, e->value.tristateValue);
      break;
    case DICT_DOUBLE:
      Log("DICT %25s = %g\n", e->name, e->value.doubleValue);
      break;
    default:
      Log("DICT %25s = <unknown parameter type>\n", e->name);
      break;
    }
  }
}

/*
 * "name=value" texts
 */

// Names that a file line can hold: what the reader accepts as a name.
static Bool DictionaryIsWritableName(const std::string &name) {
  // A blank, tab, '#', '=' or newline inside a name would end it early or split the line when the
  // file is read back.
  return !name.empty() && name.find_first_of(" \t#=\n") == std::string::npos;
}

// Splits text at its first '=' and stores the rest as an untyped value: "a=b=c" sets "a" to "b=c",
// and "a" alone sets it to an empty string. Returns FALSE, with the dictionary unchanged, for an
// unusable name or, with failIfDefined, for a name that exists already.
Bool Dictionary_SetFromString(Dictionary *dict, const char *text, int level, Bool failIfDefined,
                              Bool markModified) {
  VERIFY(dict != NULL && text != NULL);
  const char *eq = strchr(text, '=');
  std::string name = eq != NULL ? std::string(text, (size_t)(eq - text)) : std::string(text);
  const char *value = eq != NULL ? eq + 1 : "";
  if (!DictionaryIsWritableName(name)) {
    // Such a name would make the file unreadable once written.
    Warning("Dictionary_SetFromString: invalid variable name in '%s'\n", text);
    return FALSE;
  }
  DictionaryEntry *entry = Dictionary_FindEntry(dict, name.c_str());
  if (entry != NULL) {
    if (failIfDefined) {
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable `%s' is already "
               "defined.\n",
               name.c_str());
      return FALSE;
    }
    // The value goes in as text, so an entry that already has a type keeps it and the text is
    // converted to that type.
    DictionarySetValue(entry, &value, DICT_ANY);
  } else {
    entry = DictionaryNewEntry(dict, name.c_str(), DICT_ANY, &value, level);
  }
  // The level field is four bits wide, so only the low four bits are kept. This also applies to an
  // existing entry, whose old level is replaced.
  entry->level = (unsigned)level & 15;
  if (markModified) {
    entry->modified = TRUE;
  }
  return TRUE;
}

// Adds a definition without ever overriding one, at level 2 and without marking it as modified.
Bool Dictionary_AddFromString(Dictionary *dict, const char *text) {
  return Dictionary_SetFromString(dict, text, 2, TRUE, FALSE);
}

/*
 * Header and "#!" lines
 */

static DictionaryLine *DictionaryNewLine(const char *text) {
  // Zeroed memory leaves the line without an entry, not sealed and not linked to a next line.
  DictionaryLine *line = (DictionaryLine *)Util_SafeCalloc(1, sizeof *line);
  line->text = Util_SafeStrdup(text);
  line->length = strlen(text);
  return line;
}

// Puts an already linked chain in front of the kept lines. Both ends must be non-NULL, and are the
// same line when only one is added. In an empty dictionary the end of the chain also becomes
// lastLine, which appending relies on.
static void DictionaryInsertFirst(Dictionary *dict, DictionaryLine *first, DictionaryLine *last) {
  last->next = dict->firstLine;
  dict->firstLine = first;
  if (dict->lastLine == NULL) {
    dict->lastLine = last;
  }
}

// Puts the NULL-terminated lines at the top of the file unless it starts with exactly these lines
// already, so repeated calls do not stack up copies. A header that differs in any line is not
// replaced: the whole new one goes in front of it.
void Dictionary_SetHeaderLines(const char *const *lines, Dictionary *dict) {
  VERIFY(dict != NULL && lines != NULL);
  const DictionaryLine *l = dict->firstLine;
  size_t i = 0;
  for (; lines[i] != NULL; i++, l = l->next) {
    // The NULL test comes first because the file may have fewer lines than the header. Comparing
    // lengths as well rules out a kept line that matches only up to a NUL byte inside it.
    if (l == NULL || strlen(lines[i]) != l->length || strcmp(lines[i], l->text) != 0) {
      break;
    }
  }
  if (lines[i] == NULL) {
    return; // already there (or nothing to add)
  }
  DictionaryLine *first = NULL;
  DictionaryLine *last = NULL;
  for (i = 0; lines[i] != NULL; i++) {
    DictionaryLine *line = DictionaryNewLine(lines[i]);
    (last != NULL ? last->next : first) = line;
    last = line;
  }
  // At least one line was built, since an empty list has returned above, so both ends are set.
  DictionaryInsertFirst(dict, first, last);
}

static Bool DictionaryHasExecLine(const Dictionary *dict) {
  const DictionaryLine *first = dict->firstLine;
  return first != NULL && first->length >= 2 && first->text[0] == '#' && first->text[1] == '!';
}

static Bool DictionaryIsExecutableFile(const std::string &path) {
  struct stat st;
  // Any one of the three execute bits is enough; whether this process may run the file is not
  // tested. Directories often carry these bits too, hence the test for a regular file.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Checks the program path in the "#!" line and, if it is not executable, asks whether to correct
// it. TRUE means the old line was emptied and Dictionary_SetExecLine should now supply a new one.
// Each other outcome returns FALSE and keeps the line's text.
Bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName) {
  VERIFY(dict != NULL);
  if (!DictionaryHasExecLine(dict)) {
    return FALSE;
  }
  DictionaryLine *first = dict->firstLine;
  const char *p = first->text + 2;
  const char *end = first->text + strlen(first->text);
  while (p < end && (*p == ' ' || *p == '\t')) {
    p++;
  }
  // Only absolute paths are examined; for anything else the saved tail is left as it was.
  if (p == end || *p != '/') {
    return FALSE;
  }
  const char *pathEnd = p;
  while (pathEnd < end && *pathEnd != ' ' && *pathEnd != '\t' && *pathEnd != '\n') {
    pathEnd++;
  }
  std::string path(p, (size_t)(pathEnd - p));
  // The tail starts at the blank after the path, so it can be appended directly to another path.
  // "#! /usr/bin/app -x" gives the path "/usr/bin/app" and the tail " -x", from which "/opt/app"
  // later makes "#!/opt/app -x". It is cut at DICT_EXEC_TAIL_MAX bytes to leave room for the NUL.
  size_t tailLen = (size_t)(end - pathEnd);
  if (tailLen > DICT_EXEC_TAIL_MAX) {
    tailLen = DICT_EXEC_TAIL_MAX;
  }
  memcpy(dict->execLineTail, pathEnd, tailLen);
  dict->execLineTail[tailLen] = '\0';

  if (DictionaryIsExecutableFile(path)) {
    return FALSE; // nothing to correct
  }
  if (fileName == NULL) {
    fileName = "";
  }
  if (dict->mustPatchManually) {
    dict->execLineTail[0] = '\0';
    Msg_Post(MSG_INFO,
             "@&!*@*@(msg.dictionary.usermustpatch)File \"%s\" contains an invalid path to "
             "the %s executable. You must manually edit the file and correct the path.\n",
             fileName, PRODUCT_TITLE);
    return FALSE;
  }
  static const char *const buttons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", NULL};
  int answer = Msg_Question(buttons, 1,
                            "@&!*@*@(msg.dictionary.patchexecline)File \"%s\" contains an "
                            "invalid path to the %s executable. Do you want to correct the "
                            "path?\n",
                            fileName, PRODUCT_TITLE);
  // Answer 0 is the first button, Yes; any other answer leaves the line alone.
  if (answer != 0) {
    return FALSE;
  }
  // The line is emptied but stays in the list, which makes DictionaryHasExecLine fail and so lets
  // Dictionary_SetExecLine insert its own line above it.
  first->text[0] = '\0';
  first->length = 0;
  // No entry stands for this line, so the change has to be recorded on the dictionary itself.
  dict->modified = TRUE;
  return TRUE;
}

// Adds a "#!" line at the top when there is none, reusing the arguments saved by
// Dictionary_CheckExecLine. Returns TRUE only if a line was added.
Bool Dictionary_SetExecLine(Dictionary *dict, const char *execPath) {
  VERIFY(dict != NULL);
  if (execPath == NULL || DictionaryHasExecLine(dict)) {
    return FALSE;
  }
  std::string text = std::string("#!") + execPath + dict->execLineTail;
  DictionaryLine *line = DictionaryNewLine(text.c_str());
  DictionaryInsertFirst(dict, line, line);
  return TRUE;
}

void Dictionary_SetMustPatchManually(Dictionary *dict, Bool mustPatch) {
  VERIFY(dict != NULL);
  dict->mustPatchManually = mustPatch;
}

Bool Dictionary_MakeExecutable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    Log("Cannot stat configuration file %s: %s\n", path, LastErrnoString());
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  // Shifting by two moves each read bit onto the execute bit of the same class, so whoever may
  // read the file may also run it: 0644 becomes 0755 and 0640 becomes 0750.
  if (chmod(path, mode | ((mode >> 2) & 0111)) != 0) {
    Log("Cannot change mode of file %s: %s\n", path, LastErrnoString());
    return FALSE;
  }
  return TRUE;
}

/*
 * Derived file names
 */

char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *prefix,
                                const char *suffix) {
  VERIFY(dict != NULL && prefix != NULL && suffix != NULL);
  // A first pass with no buffer just measures the text, so this name has no length limit like that
  // of the formatted accessors.
  int needed = snprintf(NULL, 0, "%s.%s", prefix, suffix);
  char *name = needed >= 0 ? (char *)malloc((size_t)needed + 1) : NULL;
  if (name == NULL) {
    Warning("Dictionary_DeriveFileName couldn't alloc dict name\n");
    return NULL;
  }
  snprintf(name, (size_t)needed + 1, "%s.%s", prefix, suffix);
  // Dictionary_Get takes the address of the default, so a NULL string needs a variable of its own.
  const char *none = NULL;
  const char *value = *(char **)Dictionary_Get(dict, &none, DICT_STRING, name);
  free(name);
  if (value == NULL || *value == '\0') {
    return NULL;
  }
  char *path = Util_DeriveFileName(basePath, value, NULL);
  if (path == NULL) {
    Warning("Dictionary_DeriveFileName couldn't get filename\n");
  }
  return path;
}

/*
 * Typed access under formatted names
 */

#define DICT_FORMAT_NAME(name, fmt)                                                                \
  char name[DICT_FMT_NAME_SIZE];                                                                   \
  do {                                                                                             \
    va_list args;                                                                                  \
    va_start(args, fmt);                                                                           \
    vsnprintf(name, sizeof name, fmt, args);                                                       \
    va_end(args);                                                                                  \
  } while (0)

// Returns the text held by the dictionary, not a copy: the caller must not free it or use it after
// the entry changes.
const char *Dictionary_GetAnyFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *(char **)Dictionary_Get(dict, &defaultValue, DICT_ANY, name);
}

void Dictionary_SetAnyFmt(Dictionary *dict, const char *value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  Dictionary_Set(dict, &value, DICT_ANY, name);
}

char *Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  // Unlike Dictionary_GetAnyFmt this returns a copy, which is the caller's to free and outlives
  // later changes to the entry.
  return Util_SafeStrdup(*(char **)Dictionary_Get(dict, &defaultValue, DICT_STRING, name));
}

void Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  Dictionary_Set(dict, &value, DICT_STRING, name);
}

Bool Dictionary_GetBoolFmt(Dictionary *dict, Bool defaultValue, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  // The pointer refers to the entry's value word, so the cast must match the type requested in the
  // call; the same holds for the integer and double getters below.
  return *(Bool *)Dictionary_Get(dict, &defaultValue, DICT_BOOL, name);
}

void Dictionary_SetBoolFmt(Dictionary *dict, Bool value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  Dictionary_Set(dict, &value, DICT_BOOL, name);
}

int32 Dictionary_GetIntFmt(Dictionary *dict, int32 defaultValue, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *(int32 *)Dictionary_Get(dict, &defaultValue, DICT_INT, name);
}

void Dictionary_SetIntFmt(Dictionary *dict, int32 value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  Dictionary_Set(dict, &value, DICT_INT, name);
}

double Dictionary_GetDoubleFmt(Dictionary *dict, double defaultValue, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *(double *)Dictionary_Get(dict, &defaultValue, DICT_DOUBLE, name);
}

void Dictionary_SetDoubleFmt(Dictionary *dict, double value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  Dictionary_Set(dict, &value, DICT_DOUBLE, name);
}
