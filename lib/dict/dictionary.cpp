// Dictionaries: name = "value" files kept line by line, so that writing one back
// changes only the lines whose values changed and appends new names at the end.
// Values stay text until read with a type; from then on the entry holds the
// typed value. The first definition of a name wins; names ignore case.
//
// A write builds the whole file in memory and replaces the old file through the
// file layer, so a failed write leaves the previous contents in place.
#include "lib/dict/dictionary.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "lib/dict/dictionaryInt.h"
#include "lib/dict/dictll.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/hash.h"
#include "lib/misc/panic.h"
#include "lib/user/msg.h"

// The name under which text handed to Dictionary_LoadFromString is reported.
#define DICT_STRING_SOURCE "<string>"

/*
 * Entries and lines
 */

static Bool DictionaryIsStringType(int type) {
  return type == DICT_ANY || type == DICT_STRING;
}

// TRUE when an entry of type have must change to be read or set as type want.
static Bool DictionaryNeedsConversion(int have, int want) {
  if (have == DICT_ANY) {
    return want != DICT_ANY;
  }
  if (DictionaryIsStringType(have)) {
    return !DictionaryIsStringType(want);
  }
  return want != have;
}

static void DictionaryFreeValue(DictionaryEntry *entry) {
  if (DictionaryIsStringType(entry->type)) {
    Util_ZeroFreeString(entry->value.stringValue); // values of encrypted dictionaries are secrets
    entry->value.stringValue = NULL;
  }
}

static void DictionaryFreeEntry(DictionaryEntry *entry) {
  DictionaryFreeValue(entry);
  free(entry->name);
  free(entry);
}

static void DictionaryFreeLine(DictionaryLine *line) {
  Util_Zero(line->text, line->length); // lines of encrypted dictionaries are secrets
  free(line->text);
  free(line);
}

DictionaryLine *DictionaryAppendLine(Dictionary *dict, char *text, size_t length) {
  DictionaryLine *line = (DictionaryLine *)Util_SafeCalloc(1, sizeof *line);
  line->text = text;
  line->length = length;
  if (dict->lastLine == NULL) {
    dict->firstLine = line;
  } else {
    dict->lastLine->next = line;
  }
  dict->lastLine = line;
  return line;
}

static void DictionaryCopyValue(DictionaryValue *dst, int type, const void *value) {
  memset(dst, 0, sizeof *dst);
  if (value == NULL) {
    return;
  }
  switch (type) {
  case DICT_ANY:
  case DICT_STRING:
    dst->stringValue = Util_SafeStrdup(*(char *const *)value);
    break;
  case DICT_BOOL:
    dst->boolValue = *(const Bool *)value;
    break;
  case DICT_INT:
    dst->intValue = *(const int32 *)value;
    break;
  case DICT_DOUBLE:
    dst->doubleValue = *(const double *)value;
    break;
  case DICT_TRISTATE:
    dst->tristateValue = *(const int32 *)value;
    break;
  default:
    NOT_REACHED();
  }
}

// Enters an entry that owns its name into the name table and the entry list;
// FALSE (and nothing changed) when the name is there already.
static Bool DictionaryLinkEntry(Dictionary *dict, DictionaryEntry *entry) {
  if (!Hash_Insert(dict->names, entry->name, entry)) {
    return FALSE;
  }
  if (dict->lastEntry == NULL) {
    dict->firstEntry = entry;
  } else {
    dict->lastEntry->next = entry;
  }
  dict->lastEntry = entry;
  return TRUE;
}

DictionaryEntry *DictionaryNewEntry(Dictionary *dict, const char *name, int type, const void *value,
                                    int level) {
  VERIFY(name != NULL);
  DictionaryEntry *entry = (DictionaryEntry *)Util_SafeCalloc(1, sizeof *entry);
  entry->name = Util_SafeStrdup(name);
  entry->type = (DictionaryValueType)type;
  DictionaryCopyValue(&entry->value, type, value);
  entry->level = (unsigned)level & 15;
  if (!DictionaryLinkEntry(dict, entry)) {
    NOT_REACHED(); // callers look the name up first
  }
  return entry;
}

static DictionaryEntry *DictionaryLookup(Dictionary *dict, const char *name) {
  void *value = NULL;
  if (name == NULL || !Hash_Lookup(dict->names, name, &value)) {
    return NULL;
  }
  return (DictionaryEntry *)value;
}

// Empty, blank or comment lines are kept as they are.
static Bool DictionaryIsCommentLine(const char *text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) {
    i++;
  }
  return i == length || text[i] == '#';
}

DictionaryAddResult DictionaryAddLoadedLine(Dictionary *dict, char *text, size_t length, char *name,
                                            char *value, int level) {
  const char *source = dict->fileName != NULL ? dict->fileName : DICT_STRING_SOURCE;
  if (name == NULL) {
    free(value);
    if (!DictionaryIsCommentLine(text, length)) {
      Msg_Append("@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax "
                 "error.\n",
                 source, dict->lineNum);
      free(text);
      return DICT_ADD_SYNTAX;
    }
    DictionaryAppendLine(dict, text, length);
    return DICT_ADD_STORED;
  }
  DictionaryEntry *entry = (DictionaryEntry *)Util_SafeCalloc(1, sizeof *entry);
  entry->name = name;
  entry->type = DICT_ANY;
  entry->value.stringValue = value;
  entry->level = (unsigned)level & 15;
  if (!DictionaryLinkEntry(dict, entry)) {
    Msg_Append("@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable `%s' is "
               "already defined.\n",
               source, dict->lineNum, name);
    DictionaryFreeEntry(entry);
    DictionaryAppendLine(dict, text, length);
    return DICT_ADD_DUPLICATE;
  }
  DictionaryLine *line = DictionaryAppendLine(dict, text, length);
  entry->line = line;
  line->entry = entry;
  return DICT_ADD_STORED;
}

static void DictionaryClearEntriesAndLines(Dictionary *dict) {
  Hash_Clear(dict->names);
  for (DictionaryEntry *e = dict->firstEntry, *next; e != NULL; e = next) {
    next = e->next;
    DictionaryFreeEntry(e);
  }
  for (DictionaryLine *l = dict->firstLine, *next; l != NULL; l = next) {
    next = l->next;
    DictionaryFreeLine(l);
  }
  dict->firstEntry = dict->lastEntry = NULL;
  dict->firstLine = dict->lastLine = NULL;
  dict->modified = FALSE;
  dict->execLineTail[0] = '\0';
}

// A clear that also forgets the keys of an encrypted dictionary.
static void DictionaryClearAll(Dictionary *dict) {
  DictionaryReleaseKeys(dict);
  DictionaryClearEntriesAndLines(dict);
}

/*
 * Values and their text
 */

static Bool DictionaryBoolWord(const char *s, Bool *out) {
  static const char *const trueWords[] = {"true", "t", "yes", "y", "on"};
  static const char *const falseWords[] = {"false", "f", "no", "n", "off"};
  if (*s == '\0' || strcmp(s, "1") == 0) {
    *out = TRUE;
    return TRUE;
  }
  if (strcmp(s, "0") == 0) {
    *out = FALSE;
    return TRUE;
  }
  for (const char *w : trueWords) {
    if (strcasecmp(s, w) == 0) {
      *out = TRUE;
      return TRUE;
    }
  }
  for (const char *w : falseWords) {
    if (strcasecmp(s, w) == 0) {
      *out = FALSE;
      return TRUE;
    }
  }
  return FALSE;
}

// Integers as a 32-bit platform reads them: signed first, then unsigned (so that
// 0xFFFFFFFF is -1), and too large beyond 32 bits.
static int32 DictionaryParseInt(const char *text, const char *name) {
  char *end = NULL;
  errno = 0;
  long v = strtol(text, &end, 0);
  int32 result;
  if (errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) {
    result = (int32)v;
  } else {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
      p++;
    }
    Bool negative = *p == '-';
    errno = 0;
    unsigned long u = strtoul(text, &end, 0);
    unsigned long magnitude = negative ? 0UL - u : u;
    if (errno == ERANGE || magnitude > UINT32_MAX) {
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.integerTooBig)Value `%s' for variable `%s' is too "
               "large.\n",
               text, name);
      return -1;
    }
    uint32 low = (uint32)magnitude;
    result = (int32)(negative ? 0U - low : low);
  }
  if (*end != '\0') {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.dictionary.notInteger)Value `%s' for variable `%s' is not a "
             "valid integer value.\n",
             text, name);
  }
  return result;
}

// Converts text (NULL reads as empty) to a value of a non-string type. Invalid
// text posts an error and still gives a value.
static void DictionaryParseText(const char *text, int type, const char *name,
                                DictionaryValue *out) {
  if (text == NULL) {
    text = "";
  }
  memset(out, 0, sizeof *out);
  switch (type) {
  case DICT_BOOL:
    if (!DictionaryBoolWord(text, &out->boolValue)) {
      out->boolValue = FALSE;
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.notBoolean)Value `%s' for variable `%s' is not a "
               "valid boolean value.\n",
               text, name);
    }
    break;
  case DICT_INT:
    out->intValue = DictionaryParseInt(text, name);
    break;
  case DICT_DOUBLE: {
    char *end = NULL;
    out->doubleValue = strtod(text, &end);
    if (*end != '\0') {
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.notFloat)Value `%s' for variable `%s' is not a "
               "valid floating-point value.\n",
               text, name);
    }
    break;
  }
  case DICT_TRISTATE: {
    Bool b;
    if (DictionaryBoolWord(text, &b)) {
      out->tristateValue = b ? TRISTATE_TRUE : TRISTATE_FALSE;
    } else if (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 ||
               strcasecmp(text, "auto") == 0) {
      out->tristateValue = TRISTATE_DEFAULT;
    } else {
      out->tristateValue = TRISTATE_FALSE;
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.notTristate)Value `%s' for variable `%s' is not a "
               "valid tristate value.\n",
               text, name);
    }
    break;
  }
  default:
    NOT_REACHED();
  }
}

char *DictionaryFileValueText(const DictionaryEntry *entry) {
  char buf[64];
  switch (entry->type) {
  case DICT_ANY:
  case DICT_STRING:
    return Util_SafeStrdup(entry->value.stringValue != NULL ? entry->value.stringValue : "");
  case DICT_BOOL:
    return Util_SafeStrdup(entry->value.boolValue ? "TRUE" : "FALSE");
  case DICT_INT:
    snprintf(buf, sizeof buf, "%i", entry->value.intValue);
    return Util_SafeStrdup(buf);
  case DICT_DOUBLE:
    snprintf(buf, sizeof buf, "%g", entry->value.doubleValue);
    return Util_SafeStrdup(buf);
  case DICT_TRISTATE:
    return Util_SafeStrdup(entry->value.tristateValue == TRISTATE_DEFAULT ? "DEFAULT"
                           : entry->value.tristateValue                   ? "TRUE"
                                                                          : "FALSE");
  default:
    Panic("Dictionary internal error - unknown parameter type\n");
  }
}

void DictionaryConvert(DictionaryEntry *entry, int type) {
  if (!DictionaryNeedsConversion(entry->type, type)) {
    return;
  }
  if (DictionaryIsStringType(entry->type) && DictionaryIsStringType(type)) {
    entry->type = (DictionaryValueType)type; // untyped text read as a string
    return;
  }
  // Through the text form: a string entry converts its text, a typed entry read
  // with another type (callers use one type per name) goes through the text it
  // would be written as, so the caller always gets a value of the type it asked for.
  char *text = DictionaryFileValueText(entry);
  DictionaryFreeValue(entry);
  if (DictionaryIsStringType(type)) {
    entry->value.stringValue = text;
  } else {
    DictionaryParseText(text, type, entry->name, &entry->value);
    free(text);
  }
  entry->type = (DictionaryValueType)type;
}

Bool DictionarySetValue(DictionaryEntry *entry, const void *value, int type) {
  DictionaryValue parsed;
  if (type == DICT_ANY && !DictionaryIsStringType(entry->type)) {
    // Text set on a typed entry takes the entry's type.
    DictionaryParseText(value != NULL ? *(char *const *)value : NULL, entry->type, entry->name,
                        &parsed);
    value = &parsed;
    type = entry->type;
  }
  switch (entry->type) {
  case DICT_ANY:
  case DICT_STRING: {
    const char *s = value != NULL ? *(char *const *)value : NULL;
    const char *old = entry->value.stringValue;
    if ((s == NULL && old == NULL) || (s != NULL && old != NULL && strcmp(s, old) == 0)) {
      return FALSE;
    }
    char *copy = Util_SafeStrdup(s);
    Util_ZeroFreeString(entry->value.stringValue);
    entry->value.stringValue = copy;
    return TRUE;
  }
  default: {
    DictionaryValue v;
    DictionaryCopyValue(&v, type, value);
    Bool same;
    switch (entry->type) {
    case DICT_BOOL:
      same = entry->value.boolValue == v.boolValue;
      break;
    case DICT_INT:
      same = entry->value.intValue == v.intValue;
      break;
    case DICT_DOUBLE:
      same = memcmp(&entry->value.doubleValue, &v.doubleValue, sizeof v.doubleValue) == 0;
      break;
    case DICT_TRISTATE:
      same = entry->value.tristateValue == v.tristateValue;
      break;
    default:
      NOT_REACHED();
    }
    if (same) {
      return FALSE;
    }
    entry->value = v;
    return TRUE;
  }
  }
}

/*
 * Creating and loading
 */

Dictionary *Dictionary_Create(void) {
  Dictionary *dict = (Dictionary *)Util_SafeCalloc(1, sizeof *dict);
  dict->names = Hash_AllocStringKeys(DICT_HASH_BUCKETS, NULL);
  ASSERT_MEM_ALLOC(dict->names);
  return dict;
}

void Dictionary_Free(Dictionary *dict) {
  if (dict == NULL) {
    return;
  }
  DictionaryClearAll(dict);
  Hash_Free(dict->names);
  free(dict);
}

void Dictionary_ClearKeepKeys(Dictionary *dict) {
  VERIFY(dict != NULL);
  DictionaryClearEntriesAndLines(dict);
}

static Bool DictionaryLoadFile(Dictionary *dict, const char *path, int level, Bool append) {
  VERIFY(dict != NULL);
  if (path == NULL) {
    return TRUE;
  }
  FILE *stream;
  const char *source;
  if (strcmp(path, "-") == 0) {
    stream = stdin;
    source = "<stdin>";
  } else {
    struct stat st;
    if (stat(path, &st) != 0) {
      Msg_Append("@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about "
                 "file \"%s\": %s.\n",
                 path, LastErrnoString());
      return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
      return FALSE;
    }
    stream = fopen(path, "re");
    if (stream == NULL) {
      Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n", path,
                 LastErrnoString());
      return FALSE;
    }
    source = path;
  }

  if (!append) {
    DictionaryClearAll(dict);
  }
  dict->fileName = source;
  dict->lineNum = 0;
  Bool ok = TRUE;
  for (;;) {
    char *text, *name, *value;
    size_t length;
    int status = DictLLReadLineEx(stream, &text, &length, &name, &value);
    if (status == 0) {
      int err = errno;
      Msg_Append("@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n", source,
                 dict->lineNum + 1, ErrnoString(err));
      ok = FALSE;
      break;
    }
    if (status == 1) {
      break;
    }
    dict->lineNum++;
    DictionaryAddResult r = DictionaryAddLoadedLine(dict, text, length, name, value, level);
    if (r == DICT_ADD_DUPLICATE) {
      ok = FALSE;
    } else if (r == DICT_ADD_SYNTAX) {
      ok = FALSE;
      break;
    }
  }
  if (stream != stdin) {
    fclose(stream);
  }
  dict->fileName = NULL;
  dict->lineNum = 0;
  return ok;
}

Bool Dictionary_Load(Dictionary *dict, const char *path, int level) {
  return DictionaryLoadFile(dict, path, level, FALSE);
}

Bool Dictionary_Append(Dictionary *dict, const char *path, int level) {
  return DictionaryLoadFile(dict, path, level, TRUE);
}

Bool Dictionary_LoadFromString(Dictionary *dict, const char *text, int level, Bool append) {
  VERIFY(dict != NULL);
  if (!append) {
    DictionaryClearAll(dict);
  }
  if (text == NULL) {
    return TRUE;
  }
  Bool ok = TRUE;
  dict->fileName = DICT_STRING_SOURCE;
  dict->lineNum = 0;
  const char *p = text;
  size_t remaining = strlen(text);
  for (;;) {
    char *line, *name, *value;
    size_t length;
    const char *next = DictLLParseLineEx(p, remaining, &line, &length, &name, &value);
    if (next == NULL) {
      break;
    }
    dict->lineNum++;
    if (name == NULL) {
      free(line); // only definitions are taken from a string
      ok = FALSE;
    } else if (DictionaryAddLoadedLine(dict, line, length, name, value, level) != DICT_ADD_STORED) {
      ok = FALSE;
    }
    remaining -= (size_t)(next - p);
    p = next;
  }
  dict->fileName = NULL;
  dict->lineNum = 0;
  return ok;
}

/*
 * Typed access
 */

void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name) {
  VERIFY(dict != NULL);
  if (type < DICT_ANY || type > DICT_TRISTATE) {
    NOT_REACHED();
  }
  DictionaryEntry *entry = DictionaryLookup(dict, name);
  if (entry != NULL) {
    DictionaryConvert(entry, type);
  } else {
    entry = DictionaryNewEntry(dict, name, type, defaultValue, DICT_LEVEL_DEFAULT);
  }
  return &entry->value;
}

void Dictionary_Set(Dictionary *dict, const void *value, int typeAndFlags, const char *name) {
  VERIFY(dict != NULL);
  int type = typeAndFlags & DICT_TYPE_MASK;
  if (type > DICT_TRISTATE) {
    NOT_REACHED();
  }
  DictionaryEntry *entry = DictionaryLookup(dict, name);
  if (entry != NULL) {
    Bool changed = FALSE;
    if (entry->type == DICT_ANY && type != DICT_ANY) {
      DictionaryConvert(entry, type);
    } else if (type != DICT_ANY && DictionaryNeedsConversion(entry->type, type)) {
      // A value of another type replaces the old one whatever it was.
      DictionaryFreeValue(entry);
      memset(&entry->value, 0, sizeof entry->value);
      entry->type = (DictionaryValueType)type;
      changed = TRUE;
    }
    if (DictionarySetValue(entry, value, type) || changed) {
      entry->modified = TRUE;
    }
    entry->level = DICT_LEVEL_SET;
  } else {
    entry = DictionaryNewEntry(dict, name, type, value, DICT_LEVEL_SET);
  }
  if (typeAndFlags & DICT_PLAIN) {
    entry->plain = TRUE;
  }
  if (typeAndFlags & DICT_HEADER) {
    entry->header = TRUE;
  } else {
    entry->modified = TRUE;
  }
}

void Dictionary_Unset(Dictionary *dict, const char *name) {
  VERIFY(dict != NULL && name != NULL);
  DictionaryEntry *prev = NULL;
  for (DictionaryEntry *e = dict->firstEntry, *next; e != NULL; e = next) {
    next = e->next;
    if (strcasecmp(e->name, name) != 0) {
      prev = e;
      continue;
    }
    if (e->line != NULL) {
      DictionaryLine *before = NULL;
      DictionaryLine *l = dict->firstLine;
      while (l != e->line) {
        before = l;
        l = l->next;
      }
      (before != NULL ? before->next : dict->firstLine) = l->next;
      if (dict->lastLine == l) {
        dict->lastLine = before;
      }
      DictionaryFreeLine(l);
    }
    (prev != NULL ? prev->next : dict->firstEntry) = next;
    if (dict->lastEntry == e) {
      dict->lastEntry = prev;
    }
    Hash_Delete(dict->names, e->name);
    DictionaryFreeEntry(e);
  }
}

Bool Dictionary_IsDefined(Dictionary *dict, const char *name) {
  return Dictionary_FindEntry(dict, name) != NULL;
}

Bool Dictionary_NotSet(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
  return entry == NULL || entry->level == DICT_LEVEL_DEFAULT;
}

DictionaryEntry *Dictionary_FindEntry(Dictionary *dict, const char *name) {
  VERIFY(dict != NULL);
  return DictionaryLookup(dict, name);
}

Bool Dictionary_IsModified(Dictionary *dict) {
  VERIFY(dict != NULL);
  if (dict->modified) {
    return TRUE;
  }
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->modified) {
      return TRUE;
    }
  }
  return FALSE;
}

void Dictionary_Touch(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = Dictionary_FindEntry(dict, name);
  if (entry != NULL) {
    entry->modified = TRUE;
    entry->level = DICT_LEVEL_SET;
  }
}

/*
 * Writing
 */

static Bool DictionaryAppendEntryLine(GrowBuf *out, const DictionaryEntry *entry) {
  char *text = DictionaryFileValueText(entry);
  Bool ok = DictLL_FormatLine(out, entry->name, text);
  Util_ZeroFreeString(text); // the value may be a secret
  return ok;
}

// A kept line as it was read. Reading drops one "\r" before each "\n", so a line
// whose own text ends in "\r" (a last line without "\n", or one that ended in
// "\r\r\n") gets that "\r" back; otherwise a write would change its value.
static Bool DictionaryAppendKeptLine(GrowBuf *out, const DictionaryLine *line) {
  Bool endsInReturn = line->length > 0 && line->text[line->length - 1] == '\r';
  return GrowBuf_Append(out, line->text, line->length) &&
         (!endsInReturn || GrowBuf_Append(out, "\r", 1)) && GrowBuf_Append(out, "\n", 1);
}

// One of the comments that begin the file and are written before everything else:
// in the clear, when the dictionary is encrypted. There only the comments that
// began the file when it was encrypted count, never one of its encrypted part,
// even when nothing else comes before it.
static Bool DictionaryIsLeadingComment(const Dictionary *dict, const DictionaryLine *line) {
  return line->length > 0 && line->text[0] == '#' && (dict->keySafe == NULL || !line->sealed);
}

Bool DictionaryAppendBody(const Dictionary *dict, GrowBuf *out, Bool wroteBefore) {
  const DictionaryLine *line = dict->firstLine;
  while (line != NULL && DictionaryIsLeadingComment(dict, line)) {
    line = line->next;
  }
  Bool wroteLines = FALSE;
  Bool lastEmpty = FALSE;
  for (; line != NULL; line = line->next) {
    const DictionaryEntry *entry = line->entry;
    if (entry != NULL && entry->modified && entry->level == DICT_LEVEL_SET) {
      if (!DictionaryAppendEntryLine(out, entry)) {
        return FALSE;
      }
      lastEmpty = FALSE;
    } else {
      if (!DictionaryAppendKeptLine(out, line)) {
        return FALSE;
      }
      lastEmpty = line->length == 0;
    }
    wroteLines = TRUE;
  }
  Bool wroteEntries = FALSE;
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->level != DICT_LEVEL_SET || e->line != NULL || e->header || e->plain) {
      continue;
    }
    if (!wroteEntries && wroteLines && !lastEmpty && !GrowBuf_Append(out, "\n", 1)) {
      return FALSE;
    }
    if (!DictionaryAppendEntryLine(out, e)) {
      return FALSE;
    }
    wroteEntries = TRUE;
  }
  if (!wroteBefore && !wroteLines && !wroteEntries) {
    return GrowBuf_Append(out, "\n", 1);
  }
  return TRUE;
}

// The part of the file that stays in the clear: the leading comment lines and,
// for a new file, the header entries.
static Bool DictionaryAppendClearPart(const Dictionary *dict, GrowBuf *out) {
  const DictionaryLine *line = dict->firstLine;
  for (; line != NULL && DictionaryIsLeadingComment(dict, line); line = line->next) {
    if (!DictionaryAppendKeptLine(out, line)) {
      return FALSE;
    }
  }
  Bool encrypted = dict->keySafe != NULL;
  if (line == NULL || encrypted) {
    for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
      if (e->header && !DictionaryAppendEntryLine(out, e)) {
        return FALSE;
      }
    }
  }
  if (encrypted) {
    // The plain entries, then everything else sealed under the data key.
    return DictionaryAppendEncryptedPart(dict, out);
  }
  return TRUE;
}

// Errors that mean the file could not be created or opened at all.
static Bool DictionaryIsOpenError(int err) {
  switch (err) {
  case EACCES:
  case EPERM:
  case ENOENT:
  case ENOTDIR:
  case EISDIR:
  case EROFS:
  case ELOOP:
  case ENAMETOOLONG:
  case EMFILE:
  case ENFILE:
  case EINVAL:
  case ETXTBSY:
  case EEXIST:
  case ENXIO:
    return TRUE;
  default:
    return FALSE;
  }
}

Bool Dictionary_Write(Dictionary *dict, const char *path) {
  VERIFY(dict != NULL);
  const char *shown = path != NULL ? path : "";
  GrowBuf out;
  GrowBuf_Init(&out);
  if (!DictionaryAppendClearPart(dict, &out) ||
      (dict->keySafe == NULL && !DictionaryAppendBody(dict, &out, GrowBuf_GetSize(&out) > 0))) {
    GrowBuf_Destroy(&out);
    Msg_Append("@&!*@*@(msg.dictionary.write)Error writing to configuration file \"%s\": "
               "%s.\n",
               shown, ErrnoString(ENOMEM));
    return FALSE;
  }
  int err = path != NULL
                ? File_ReplaceContents(path, GrowBuf_Get(&out), GrowBuf_GetSize(&out), 0666)
                : EINVAL;
  GrowBuf_Destroy(&out);
  if (err == 0) {
    return TRUE;
  }
  if (DictionaryIsOpenError(err)) {
    Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n", shown,
               ErrnoString(err));
  } else {
    Msg_Append("@&!*@*@(msg.dictionary.write)Error writing to configuration file \"%s\": "
               "%s.\n",
               shown, ErrnoString(err));
  }
  return FALSE;
}
