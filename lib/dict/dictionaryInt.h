// Inside a dictionary: the entry list, the kept lines of the file and the name
// table, shared by the files of this module and its tests. Outside code uses the
// functions of dictionary.h only.
//
// Every kept line stays in file order; a line that defines a name points at its
// entry and the entry points back, so that writing changes only the lines whose
// entries were modified. The name table holds each entry under its own name
// string, compared without regard to case.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/dict/dictionary.h"
#include "lib/misc/basicTypes.h"
#include "lib/misc/growBuf.h"

struct HashTable;
struct KeySafe;
struct CryptoKey;
struct DictionaryLine;

#define DICT_HASH_BUCKETS 512
#define DICT_EXEC_TAIL_MAX 100

// The value word of an entry; Dictionary_Get hands out a pointer to it.
union DictionaryValue {
  char *stringValue; // DICT_ANY and DICT_STRING: owned, may be NULL
  Bool boolValue;
  int32 intValue;
  double doubleValue;
  int32 tristateValue; // TRISTATE_TRUE, TRISTATE_FALSE, TRISTATE_DEFAULT
};

struct DictionaryEntry {
  char *name; // owned; lookups ignore case
  DictionaryValueType type;
  DictionaryValue value;
  Bool modified;        // changed since loaded
  unsigned level : 4;   // DICT_LEVEL_SET, DICT_LEVEL_DEFAULT or a loader's level
  Bool header;          // set with DICT_HEADER
  Bool plain;           // set with DICT_PLAIN
  DictionaryLine *line; // the kept line that defines this entry, or NULL
  DictionaryEntry *next;
};

struct DictionaryLine {
  char *text;             // without its end of line; owned
  size_t length;          // bytes of text (a comment may hold NUL bytes)
  DictionaryEntry *entry; // the entry this line defines, or NULL
  Bool sealed;            // read from the encrypted part: never written in the clear
  DictionaryLine *next;
};

struct Dictionary {
  DictionaryEntry *firstEntry;
  DictionaryEntry *lastEntry;
  DictionaryLine *firstLine;
  DictionaryLine *lastLine;
  const char *fileName; // only while loading: the path or "<stdin>"
  int lineNum;          // only while loading
  Bool modified;        // changed as a whole (the "#!" line was cleared)
  char execLineTail[DICT_EXEC_TAIL_MAX + 1];
  Bool mustPatchManually; // the "#!" line may not be corrected automatically
  HashTable *names;       // name -> DictionaryEntry *
  KeySafe *keySafe;       // NULL for a plain or still locked dictionary
  CryptoKey *dataKey;     // NULL for a plain or still locked dictionary
};

// What adding one parsed line did.
enum DictionaryAddResult {
  DICT_ADD_STORED = 0,    // a definition became an entry, or a comment or blank line was kept
  DICT_ADD_DUPLICATE = 1, // the name was defined already: line kept without an entry
  DICT_ADD_SYNTAX = 2,    // not a definition and not a comment: nothing kept
};

// Adds one loaded line (its text and, for a definition, name and value, all taken
// over by the dictionary) at the end of the kept lines. Reports duplicates and
// syntax errors against dict->fileName and dict->lineNum.
DictionaryAddResult DictionaryAddLoadedLine(Dictionary *dict, char *text, size_t length, char *name,
                                            char *value, int level);

// A new kept line at the end, without an entry; the text is taken over.
DictionaryLine *DictionaryAppendLine(Dictionary *dict, char *text, size_t length);

// A new entry at the end of the entry list, not modified, without a line. The
// value is copied (strings duplicated).
DictionaryEntry *DictionaryNewEntry(Dictionary *dict, const char *name, int type, const void *value,
                                    int level);

// Gives an entry the requested type, converting its current value through its
// text form; conversion errors are posted and the converted value kept.
void DictionaryConvert(DictionaryEntry *entry, int type);

// Stores a value of the given type into an entry of that type (a text value set
// on a typed entry is converted first); TRUE when the value differed.
Bool DictionarySetValue(DictionaryEntry *entry, const void *value, int type);

// The entry's value as it is written to a file ("TRUE", "%i", "%g", ...): a new
// string, the caller's to free.
char *DictionaryFileValueText(const DictionaryEntry *entry);

// Appends the part of a file that follows the clear part (the remaining kept
// lines, then the new entries) to out; with nothing to write and nothing written
// before (wroteBefore FALSE) that is a single newline. FALSE when memory runs out.
Bool DictionaryAppendBody(const Dictionary *dict, GrowBuf *out, Bool wroteBefore);

// The line readers of dictll.h, also telling the length of the line text (a
// comment may hold NUL bytes, and kept lines are written back whole).
const char *DictLLParseLineEx(const char *buf, size_t len, char **line, size_t *lineLen,
                              char **name, char **value);
int DictLLReadLineEx(FILE *stream, char **line, size_t *lineLen, char **name, char **value);

// Encrypted dictionaries (dictionaryEncrypted.cpp), for the writer and clearing:
// forget the keys; write the plain entries and the two encryption lines of an
// unlocked encrypted dictionary.
void DictionaryReleaseKeys(Dictionary *dict);
Bool DictionaryAppendEncryptedPart(const Dictionary *dict, GrowBuf *out);
