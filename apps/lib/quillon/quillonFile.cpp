// Object files on the ulm node tree: loading through the ulm loader, saving
// through the node types' output into a file written beside the old one, the
// lock files, and the group and value layer.
#include "apps/lib/quillon/quillonFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileLock.h"
#include "lib/ulm/ulmFileIO.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmXmlLoader.h"

using ulm::NodeLib::ElementNode;
using ulm::NodeLib::Node;
using ulm::NodeLib::Types;
using ulm::StringLib::COPY;
using ulm::StringLib::REFER;
using ulm::StringLib::String;

// The record behind every file handle. The document owns the whole node tree and root only points
// into it, so the two change together: Load, Create and CopyFrom set both, and freeing the
// document ends root as well.
struct QuillonFile {
  // Starts at 1 for the caller who gets the new object; a plain counter, so AddRef and Release
  // rely on callers taking turns.
  int32 references;
  char *path; // malloc, or null for an object in memory
  // Kept as given and handed back by QuillonFile_GetHost; the record does not free it.
  QuillonHost *host;
  // 0 or 1 after a load, 1 for a created object.
  int32 version;
  int32 lockState; // 0 none, 1 read lock, 2 write lock
  Node *document;
  // Borrowed from document. It can be null after a CopyFrom whose copy holds no Quillon element,
  // which is why QuillonFileParent checks it.
  ElementNode *root;
  // One of the QUILLON_OBJECT_ values after a load. 0 is the value Load reads as "no object
  // element found yet".
  int32 kind;
};

enum { QUILLON_LOCK_NONE = 0, QUILLON_LOCK_READ = 1, QUILLON_LOCK_WRITE = 2 };

// The library's constant names, made before any code runs.
static const String kTypeAttribute(REFER, "type", 4);
static const String kVersionAttribute(REFER, "version", 7);
static const String kVersionOne(REFER, "1", 1);

// The elements Load accepts as the object element, with the kind each gives. A kind added here
// must not be 0, since Load would then take the element as unrecognised.
static const struct {
  const char *name;
  int32 kind;
} kObjectElements[] = {
    {"VM", QUILLON_OBJECT_VM},
    {"VMTeam", QUILLON_OBJECT_VMTEAM},
    {"VMScript", QUILLON_OBJECT_SCRIPT},
    {"Batch", QUILLON_OBJECT_BATCH},
};

// --- Names and nodes ----------------------------------------------------------------

// A name the loader would read back as one name: letters, digits, "_%:-".
static Bool QuillonFileIsName(const char *name) {
  // Null and empty names fail here, so the callers that go through QuillonFileBegin need no null
  // check of their own before comparing or creating elements.
  if (name == NULL || name[0] == '\0') {
    return FALSE;
  }
  for (const char *p = name; *p != '\0'; p++) {
    char c = *p;
    Bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '%' || c == ':' || c == '-';
    if (!ok) {
      return FALSE;
    }
  }
  return TRUE;
}

// The local name test comes with the type test because QuillonFileNameIs passes the local name
// straight to strcasecmp, which must not get null.
static Bool QuillonFileIsElement(Node *node) {
  return node->GetType() == Types().element && node->GetLocalName() != NULL;
}

// The element's full name (prefix:local) against name, without regard to case.
static Bool QuillonFileNameIs(Node *node, const char *name) {
  if (!QuillonFileIsElement(node)) {
    return FALSE;
  }
  const char *prefix = node->GetPrefix();
  const char *local = node->GetLocalName();
  if (prefix != NULL && prefix[0] != '\0') {
    size_t n = strlen(prefix);
    // When name is shorter than the prefix, strncasecmp already differs at its terminator, so
    // name[n] is read only when the first n characters matched. For prefix "ab" and name "ab:cd",
    // n is 2, name[2] is the colon, and name moves on by 3 to "cd".
    if (strncasecmp(prefix, name, n) != 0 || name[n] != ':') {
      return FALSE;
    }
    name += n + 1;
  }
  return strcasecmp(local, name) == 0;
}

// True only for a text node holding exactly one line feed. Text such as a line feed followed by
// indentation does not count, so removal leaves it alone. Null gives FALSE, which lets callers
// pass a missing sibling and lets their loops end at the edge of the list.
static Bool QuillonFileIsLineEnd(Node *node) {
  if (node == NULL || node->GetType() != Types().textNode) {
    return FALSE;
  }
  String v;
  node->GetValue(v);
  return v.GetLength() == 1 && v.GetChars()[0] == '\n';
}

static Node *QuillonFileNewLineEnd(void) {
  return ulm::NodeLib::NewNamedNode(Types().textNode, "\n");
}

static Node *QuillonFileNext(Node *node) {
  return node->AsElementNode()->GetNextSibling();
}

// The index-th child element of that name, or null.
static Node *QuillonFileFind(Node *parent, const char *name, int32 index) {
  int32 seen = 0;
  for (Node *c = parent->AsElementNode()->GetFirstChild(); c != NULL; c = QuillonFileNext(c)) {
    if (QuillonFileNameIs(c, name)) {
      // The count rises on each match, whatever the outcome of the comparison. With index 1 the
      // first match compares 0 and goes on, the second compares 1 and is returned. A negative
      // index matches nothing.
      if (seen++ == index) {
        return c;
      }
    }
  }
  return NULL;
}

// Whether the node's type attribute, when present, is type (without regard to
// case).
static Bool QuillonFileTypeIs(Node *node, const char *type) {
  String value;
  // A missing attribute passes for any type, so an untyped element can be read as a group, a
  // string or an integer. Groups made by AddGroup depend on this, as they get no type attribute.
  if (!node->GetAttribute(kTypeAttribute, value)) {
    return TRUE;
  }
  return strcasecmp(value.GetChars(), type) == 0;
}

// The parent to work on, or a code: null means the root, and a parent must be
// a group.
static QuillonErrorCode QuillonFileParent(QuillonFile *file, Node *parent, Node **out) {
  if (file == NULL) {
    return QUILLON_FAIL;
  }
  *out = parent != NULL ? parent : file->root;
  if (*out == NULL) {
    return QUILLON_FAIL;
  }
  return QuillonFileTypeIs(*out, "group") ? QUILLON_OK : QUILLON_TYPE_MISMATCH;
}

// The common start of the group and value calls: the parent, and a name and
// index they accept (index at least lowest).
static QuillonErrorCode QuillonFileBegin(QuillonFile *file, Node *parent, const char *name,
                                         int32 index, int32 lowest, Node **p) {
  QuillonErrorCode status = QuillonFileParent(file, parent, p);
  if (status != QUILLON_OK) {
    return status;
  }
  // The parent is judged before the name and index, so a bad name under a value element gives
  // QUILLON_TYPE_MISMATCH, not QUILLON_INVALID_ARG. Callers pass lowest -1 where -1 means append,
  // and 0 where the element has to exist.
  return QuillonFileIsName(name) && index >= lowest ? QUILLON_OK : QUILLON_INVALID_ARG;
}

static ElementNode *QuillonFileNewElement(const char *name) {
  return ulm::NodeLib::NewElement(name, FALSE);
}

// Adds the element last, preceded by a line end. One already standing at the end, as left by
// removing the former last element, is used again instead of doubled.
static void QuillonFileAppendElement(Node *parent, Node *element) {
  ElementNode *p = parent->AsElementNode();
  if (!QuillonFileIsLineEnd(p->GetLastChild())) {
    p->AppendChild(QuillonFileNewLineEnd());
  }
  p->AppendChild(element);
}

// Takes the element out with its subtree, thinning the line ends around it to
// the first one met (the one after it when there is one).
static void QuillonFileRemoveElement(Node *parent, Node *element) {
  ElementNode *p = parent->AsElementNode();
  // Counts the line ends met on both sides of the element; the first stays and the later ones go.
  // With children LF A LF B, removing A keeps the LF after it and drops the one before, leaving LF
  // B. Removing B instead finds only the LF before it and leaves LF A LF.
  int32 kept = 0;
  for (Node *n = QuillonFileNext(element); QuillonFileIsLineEnd(n);) {
    // The neighbour is fetched before n may be removed and released, because n cannot be asked for
    // its sibling afterwards.
    Node *next = QuillonFileNext(n);
    if (kept++ > 0) {
      p->RemoveChild(n)->Release();
    }
    n = next;
  }
  for (Node *n = element->AsElementNode()->GetPreviousSibling(); QuillonFileIsLineEnd(n);) {
    Node *previous = n->AsElementNode()->GetPreviousSibling();
    if (kept++ > 0) {
      p->RemoveChild(n)->Release();
    }
    n = previous;
  }
  p->RemoveChild(element)->Release();
}

// Empties the element but keeps it and its attributes, so a value that is set again stays at its
// place among its siblings.
static void QuillonFileRemoveChildrenOf(Node *element) {
  ElementNode *e = element->AsElementNode();
  while (e->GetFirstChild() != NULL) {
    e->RemoveChild(e->GetFirstChild())->Release();
  }
}

// Copies into malloc memory because the caller releases the result with free(). Running out of
// memory ends the process, so the result is never null.
static char *QuillonFileDuplicate(const std::string &text) {
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy == NULL) {
    abort();
  }
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// --- Value text ----------------------------------------------------------------------

static Bool QuillonFileIsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character of a predefined entity, or 0.
static char QuillonFilePredefined(const char *name, size_t length) {
  static const struct {
    const char *name;
    char c;
  } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto &e : kEntities) {
    // The name is a slice of a longer text without a terminator, so the lengths are compared first
    // and then the bytes. The match is case-sensitive: "lt" is known, "LT" is not.
    if (strlen(e.name) == length && memcmp(e.name, name, length) == 0) {
      return e.c;
    }
  }
  return 0;
}

// Text as the loader would read it back, as characters: references and the
// predefined entities decoded, anything else unchanged.
static void QuillonFileDecodeInto(const char *text, size_t length, std::string &out) {
  size_t i = 0;
  while (i < length) {
    char c = text[i];
    if (c != '&') {
      out += c;
      i++;
      continue;
    }
    size_t end = i + 1;
    // Looks for the closing semicolon at most 16 characters after the ampersand, so a body has up
    // to 15 characters. An ampersand with no semicolon in that reach is copied as plain text and
    // decoding goes on with the next character.
    while (end < length && text[end] != ';' && end - i < 16) {
      end++;
    }
    if (end >= length || text[end] != ';') {
      out += c;
      i++;
      continue;
    }
    const char *body = text + i + 1;
    size_t n = end - i - 1;
    Bool done = FALSE;
    if (n >= 2 && body[0] == '#') {
      Bool hex = body[1] == 'x' || body[1] == 'X';
      size_t start = hex ? 2 : 1;
      uint32 code = 0;
      // False for a bare "#x" without digits, which is then left as it stands.
      Bool digits = start < n;
      for (size_t k = start; k < n && digits; k++) {
        char d = body[k];
        if (hex && QuillonFileIsHexDigit(d)) {
          // Setting bit 0x20 turns an upper-case letter into lower case, so both cases share one
          // formula. For "3C" the code goes from 3 to 3 * 16 + 12 = 60, the character "<".
          code = code * 16 + (uint32)(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        } else if (!hex && d >= '0' && d <= '9') {
          code = code * 10 + (uint32)(d - '0');
        } else {
          digits = FALSE;
        }
      }
      if (digits && (code & 0xFF) != 0) {
        out += (char)(code & 0xFF);
        done = TRUE;
      }
    } else if (char p = QuillonFilePredefined(body, n)) {
      out += p;
      done = TRUE;
    }
    if (done) {
      // Continues after the semicolon, so decoded output is not looked at again: "&#x26;lt;" gives
      // "&lt;" and not "<".
      i = end + 1;
    } else {
      // Only the ampersand is copied for a reference that was not understood; the rest of it
      // follows as ordinary characters, which leaves the whole reference unchanged.
      out += c;
      i++;
    }
  }
}

// The text of a value element's children, read back as characters.
static std::string QuillonFileValueText(Node *element) {
  std::string out;
  for (Node *c = element->AsElementNode()->GetFirstChild(); c != NULL; c = QuillonFileNext(c)) {
    String v;
    // Each kind of child needs its own reading. For a character reference, the character is the
    // value of its first child.
    if (c->GetType() == Types().charRefNode) {
      Node *character = c->AsElementNode()->GetFirstChild();
      if (character != NULL) {
        character->GetValue(v);
        out.append(v.GetChars(), (size_t)v.GetLength());
      }
    } else if (c->GetType() == Types().entityRefNode) {
      c->GetValue(v);
      char p = QuillonFilePredefined(v.GetChars(), (size_t)v.GetLength());
      if (p != 0) {
        out += p;
      } else {
        // The node's value is the bare entity name, so the ampersand and semicolon are put back
        // around an entity that is not predefined.
        out += "&";
        out.append(v.GetChars(), (size_t)v.GetLength());
        out += ";";
      }
    } else if (c->AsEditableString() != NULL) {
      c->GetValue(v); // loaded text: its characters as they are
      out.append(v.GetChars(), (size_t)v.GetLength());
    } else {
      // A value set by QuillonFileSetValue and read again before any reload still holds encoded
      // text: "a<b" is stored as "a&#x3C;b" and has to be decoded. Loaded text must not take this
      // path, or a literal reference in it would be decoded a second time.
      c->GetValue(v); // text this library wrote: encoded
      QuillonFileDecodeInto(v.GetChars(), (size_t)v.GetLength(), out);
    }
  }
  return out;
}

// The inverse of QuillonFileDecodeInto. The ampersand must be encoded too: without that, a
// caller's text "&lt;" would come back as "<". Quotes stay, since the result is used as element
// text and not inside an attribute.
static std::string QuillonFileEncode(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; p++) {
    // Unsigned, so bytes from 128 up are not negative and do not fall under the control byte test;
    // they pass through unchanged.
    unsigned char c = (unsigned char)*p;
    if (c == '<' || c == '>' || c == '&' || (c < 32 && c != '\t' && c != '\n' && c != '\r')) {
      // Room for the six characters of a reference such as "&#x1F;" and the terminator.
      char ref[8];
      snprintf(ref, sizeof ref, "&#x%02X;", c);
      out += ref;
    } else {
      out += (char)c;
    }
  }
  return out;
}

// One decimal integer, blanks around it allowed.
static Bool QuillonFileScanInt(const char *text, int32 *value) {
  char *end = NULL;
  // strtol sets errno on overflow but does not clear it, so an earlier ERANGE would otherwise make
  // a good number fail.
  errno = 0;
  long v = strtol(text, &end, 10);
  // end == text means there was no digit at all, as with an empty text. The explicit bounds matter
  // where long is wider than 32 bits. On failure *value is left as it was, which Load uses for its
  // default.
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    return FALSE;
  }
  // strtol skips leading blanks itself; the trailing ones are skipped here. " 12 " gives 12, while
  // "12x" and "1 2" fail.
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') {
    end++;
  }
  if (*end != '\0') {
    return FALSE;
  }
  *value = (int32)v;
  return TRUE;
}

// --- File objects ----------------------------------------------------------------------

static QuillonFile *QuillonFileNewRecord(QuillonHost *host, const char *path) {
  // The path is copied, so the caller's string may go away after the call. A record whose document
  // is still null can be given to QuillonFileFree, which the early failures in Load need.
  QuillonFile *file = new QuillonFile();
  file->references = 1;
  file->path = path != NULL ? strdup(path) : NULL;
  file->host = host;
  file->version = 0;
  file->lockState = QUILLON_LOCK_NONE;
  file->document = NULL;
  file->root = NULL;
  file->kind = 0;
  return file;
}

static void QuillonFileFree(QuillonFile *file) {
  if (file->document != NULL) {
    file->document->Release();
  }
  free(file->path);
  delete file;
}

// The first element named Quillon among the document's children.
static ElementNode *QuillonFileFindRoot(Node *document) {
  for (Node *c = document->AsElementNode()->GetFirstChild(); c != NULL; c = QuillonFileNext(c)) {
    if (QuillonFileNameIs(c, "Quillon")) {
      return c->AsElementNode();
    }
  }
  return NULL;
}

// Makes every folder on the way to path; errors are left to the file's own
// creation.
static void QuillonFileMakeFolders(const char *path) {
  std::string p = path;
  // The search starts at 1 to pass over the leading slash of an absolute path. For "/a/b/x" it
  // makes "/a" and then "/a/b", parents first; the part after the last slash is the file itself
  // and is not made.
  for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    File_CreateDirectory(p.substr(0, slash).c_str());
  }
}

// Makes an empty file and closes it again. Opening cuts an existing file to nothing, so both
// callers refuse an existing path before they come here.
static Bool QuillonFileCreateOnDisk(const char *path) {
  QuillonFileMakeFolders(path);
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  if (FileIO_Open(&fd, path, AccessRead | AccessWrite, CreateOrTruncate) != FILEIO_SUCCESS) {
    return FALSE;
  }
  FileIO_Close(&fd);
  return TRUE;
}

QuillonErrorCode QuillonFile_Load(QuillonHost *host, const char *path, QuillonFile **out,
                                  int32 *kind) {
  if (path == NULL || out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  if (!File_Exists(path)) {
    return QUILLON_FILE_NOT_FOUND;
  }
  // From here on each failure must free the record; *out was set to null above and stays so unless
  // the whole load succeeds.
  QuillonFile *file = QuillonFileNewRecord(host, path);
  std::unique_ptr<ulm::IO::Reader> reader;
  try {
    reader.reset(ulm::IO::OpenFileReader(path));
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    QuillonFileFree(file);
    return QUILLON_FILE_ERROR;
  }
  QuillonErrorCode status = QUILLON_OK;
  {
    // The inner block ends the loader and then the factory before the reader is closed, so the
    // loader does not outlive the reader it was given.
    std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
    std::unique_ptr<ulm::XMLParseLib::Loader> loader(
        ulm::XMLParseLib::NewLoader(reader.get(), factory.get()));
    try {
      file->document = loader->Load();
    } catch (ulm::Throwable *thrown) {
      ulm::Caught<> e(thrown);
      loader->Discard();
      status = QUILLON_INVALID_XML;
    }
  }
  // A failure to close is dropped, since the outcome of parsing is already in status and the tree
  // needs nothing more from the reader.
  try {
    reader->Close();
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
  }
  if (status == QUILLON_OK && file->document == NULL) {
    status = QUILLON_INVALID_XML;
  }
  if (status == QUILLON_OK) {
    file->root = QuillonFileFindRoot(file->document);
    if (file->root == NULL) {
      status = QUILLON_INVALID_XML;
    }
  }
  if (status == QUILLON_OK) {
    String version;
    // Stays 1 when the root has no version attribute. "0" and " 1 " are accepted; "2", "-1" and
    // "1x" make the file invalid.
    int32 v = 1;
    if (file->root->GetAttribute(kVersionAttribute, version) &&
        (!QuillonFileScanInt(version.GetChars(), &v) || v < 0 || v > 1)) {
      status = QUILLON_INVALID_XML;
    }
    file->version = v;
  }
  if (status == QUILLON_OK) {
    // Takes the first child of the root that is in kObjectElements. Other children before it, such
    // as line ends or unknown elements, are passed over; the break leaves the inner loop and the
    // nonzero kind ends the outer one.
    for (Node *c = file->root->GetFirstChild(); c != NULL && file->kind == 0;
         c = QuillonFileNext(c)) {
      for (const auto &o : kObjectElements) {
        if (QuillonFileNameIs(c, o.name)) {
          file->kind = o.kind;
          break;
        }
      }
    }
    if (file->kind == 0) {
      status = QUILLON_INVALID_XML;
    }
  }
  if (status != QUILLON_OK) {
    QuillonFileFree(file);
    return status;
  }
  if (kind != NULL) {
    *kind = file->kind;
  }
  *out = file;
  return QUILLON_OK;
}

// Builds a tree of just the document and the root. The object element is left to the caller, who
// adds it as a group, and Load refuses a file without one. The file on disk stays empty until the
// first Save.
QuillonErrorCode QuillonFile_Create(QuillonHost *host, const char *path, int32 kind,
                                    QuillonFile **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  if (path != NULL && File_Exists(path)) {
    return QUILLON_FILE_ALREADY_EXISTS;
  }
  // The file has to exist before the first Save, because Save checks access to it and gives
  // QUILLON_FILE_NOT_FOUND for a missing one.
  if (path != NULL && !QuillonFileCreateOnDisk(path)) {
    return QUILLON_FILE_NOT_FOUND;
  }
  QuillonFile *file = QuillonFileNewRecord(host, path);
  file->version = 1;
  file->kind = kind;
  file->document = ulm::NodeLib::NewDocument(Types().document);
  file->root = QuillonFileNewElement("Quillon");
  String one(COPY, kVersionOne);
  file->root->SetAttribute(kVersionAttribute, one);
  // From here the root belongs to the document's tree and is freed with it.
  file->document->AsElementNode()->AppendChild(file->root);
  *out = file;
  return QUILLON_OK;
}

void QuillonFile_AddRef(QuillonFile *file) {
  if (file != NULL) {
    file->references++;
  }
}

// Frees the record and its tree when the count reaches 0, so nodes got through the root or the
// group calls must not be used after the last release without a reference of their own.
void QuillonFile_Release(QuillonFile *file) {
  if (file != NULL && --file->references <= 0) {
    QuillonFileFree(file);
  }
}

QuillonHost *QuillonFile_GetHost(QuillonFile *file) {
  return file != NULL ? file->host : NULL;
}

// The string belongs to the file object and is freed by DeleteFromDisk or the last release;
// callers that need it longer must copy it.
const char *QuillonFile_GetPath(QuillonFile *file) {
  return file != NULL ? file->path : NULL;
}

Node *QuillonFile_GetRoot(QuillonFile *file) {
  return file != NULL ? file->root : NULL;
}

int32 QuillonFile_GetObjectKind(QuillonFile *file) {
  return file != NULL ? file->kind : 0;
}

// 0 stands for a null file and also for a file whose version attribute is 0.
int32 QuillonFile_GetVersion(QuillonFile *file) {
  return file != NULL ? file->version : 0;
}

QuillonErrorCode QuillonFile_Save(QuillonFile *file) {
  if (file == NULL) {
    return QUILLON_FAIL;
  }
  if (file->path == NULL) {
    return QUILLON_OK;
  }
  // Checked on the old file itself, as the new bytes go to another one: a missing or
  // write-protected file is refused before anything is written.
  QuillonErrorCode access = QuillonFile_CheckAccess(file, FILEIO_ACCESS_WRITE);
  if (access != QUILLON_OK) {
    return access;
  }
  // Bytes go to a file beside the old one, which the Close puts in its place;
  // a writer deleted without a good Close leaves the old file as it was.
  std::unique_ptr<ulm::IO::Writer> writer;
  try {
    writer.reset(ulm::IO::NewBufferedWriter(ulm::IO::OpenReplacingWriter(file->path), 65536));
    // Writes the root and what is under it, not the document, so nodes beside the root do not
    // reach the file.
    ulm::NodeLib::WriteNode(writer.get(), file->root, FALSE);
    writer->Flush();
    // Inside the try because the replacement happens here: a failed Close must count as a failed
    // save.
    writer->Close();
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    return QUILLON_FAIL;
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_SetPath(QuillonFile *file, const char *path) {
  if (file == NULL || path == NULL || file->path != NULL) {
    return QUILLON_FAIL;
  }
  if (File_Exists(path)) {
    return QUILLON_FILE_ALREADY_EXISTS;
  }
  if (!QuillonFileCreateOnDisk(path)) {
    return QUILLON_FILE_NOT_FOUND;
  }
  file->path = strdup(path);
  // A lock taken while the object had no path was only recorded in lockState, so it is taken for
  // real now that there is a file.
  if (file->lockState != QUILLON_LOCK_NONE &&
      FileLock_Lock(file->path, file->lockState == QUILLON_LOCK_READ) != 1) {
    return QUILLON_FILE_ALREADY_LOCKED;
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_DeleteFromDisk(QuillonFile *file) {
  if (file == NULL) {
    return QUILLON_FAIL;
  }
  if (file->path != NULL && File_UnlinkIfExists(file->path) != 0) {
    return QUILLON_FAIL;
  }
  // The object becomes one in memory: a later Save succeeds without writing, and SetPath accepts
  // it again. The tree is kept. The path is forgotten only after the unlink has worked.
  free(file->path);
  file->path = NULL;
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_CopyFrom(QuillonFile *destination, QuillonFile *source) {
  if (destination == NULL || source == NULL || source->document == NULL) {
    return QUILLON_FAIL;
  }
  // Cloned before the old tree is released, so copying an object onto itself works too.
  Node *copy = source->document->Clone();
  if (destination->document != NULL) {
    destination->document->Release();
  }
  destination->document = copy;
  // The old root pointed into the tree just released, so it has to be looked up again in the copy.
  destination->root = QuillonFileFindRoot(copy);
  destination->kind = source->kind;
  return destination->root != NULL ? QUILLON_OK : QUILLON_INVALID_XML;
}

QuillonErrorCode QuillonFile_CheckAccess(QuillonFile *file, int32 access) {
  if (file == NULL || file->path == NULL) {
    return QUILLON_OK;
  }
  if (!File_Exists(file->path)) {
    return QUILLON_FILE_NOT_FOUND;
  }
  if (FileIO_Access(file->path, access) != FILEIO_SUCCESS) {
    return QUILLON_FILE_ACCESS_ERROR;
  }
  return QUILLON_OK;
}

// --- Locks ------------------------------------------------------------------------------

static int32 QuillonFileLockKind(Bool readOnly) {
  return readOnly ? QUILLON_LOCK_READ : QUILLON_LOCK_WRITE;
}

QuillonErrorCode QuillonFile_Lock(QuillonFile *file, Bool readOnly) {
  if (file == NULL) {
    return QUILLON_FAIL;
  }
  if (file->lockState == QuillonFileLockKind(readOnly)) {
    return QUILLON_FILE_ALREADY_LOCKED;
  }
  // An object in memory, or one whose file is missing, takes no lock on disk; the lock is then
  // just recorded in lockState. On a refusal lockState keeps its former value.
  if (file->path != NULL && File_Exists(file->path) && FileLock_Lock(file->path, readOnly) != 1) {
    return QUILLON_FILE_ALREADY_LOCKED;
  }
  file->lockState = QuillonFileLockKind(readOnly);
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_Unlock(QuillonFile *file, Bool readOnly) {
  if (file == NULL) {
    return QUILLON_FAIL;
  }
  QuillonErrorCode status = QUILLON_OK;
  if (file->lockState == QuillonFileLockKind(readOnly) && file->path != NULL &&
      File_Exists(file->path) && FileLock_Unlock(file->path, readOnly) != 1) {
    status = QUILLON_FAIL;
  }
  file->lockState = QUILLON_LOCK_NONE;
  return status;
}

Bool QuillonFile_IsLocked(QuillonFile *file, Bool readOnly) {
  if (file == NULL) {
    return FALSE;
  }
  // A lock held by this object is answered from its own record, without touching the lock files.
  if (file->lockState != QUILLON_LOCK_NONE) {
    return file->lockState == QuillonFileLockKind(readOnly);
  }
  if (file->path == NULL || !File_Exists(file->path)) {
    return FALSE;
  }
  // With no lock recorded, the answer comes from trying: the lock is taken and given back at once.
  // Any result other than 1 reads as locked, so a failure to take it for another reason also gives
  // TRUE.
  if (FileLock_Lock(file->path, readOnly) != 1) {
    return TRUE;
  }
  FileLock_Unlock(file->path, readOnly);
  return FALSE;
}

// --- Groups ------------------------------------------------------------------------------

static QuillonErrorCode QuillonFileFindValue(QuillonFile *file, Node *parent, const char *name,
                                             int32 index, const char *type, Node **out);

QuillonErrorCode QuillonFile_GetGroup(QuillonFile *file, Node *parent, const char *name,
                                      int32 index, Node **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // A group is looked up like a value, with "group" as the wanted type; that is why the helper is
  // declared ahead of its section.
  return QuillonFileFindValue(file, parent, name, index, "group", out);
}

QuillonErrorCode QuillonFile_AddGroup(QuillonFile *file, Node *parent, const char *name,
                                      int32 index, Node **out) {
  Node *p = NULL;
  QuillonErrorCode status = QuillonFileBegin(file, parent, name, index, -1, &p);
  if (status != QUILLON_OK) {
    return status;
  }
  ElementNode *group;
  if (index == -1) {
    group = QuillonFileNewElement(name);
    QuillonFileAppendElement(p, group);
  } else {
    // The element at index is the place to insert at, so it must exist: with two of that name,
    // index 2 gives QUILLON_NOT_FOUND and the caller has to pass -1 to append.
    Node *before = QuillonFileFind(p, name, index);
    if (before == NULL) {
      return QUILLON_NOT_FOUND;
    }
    ElementNode *pe = p->AsElementNode();
    // The new group goes between this line end and the element found, so LF A becomes LF, new
    // group, A.
    if (!QuillonFileIsLineEnd(before->AsElementNode()->GetPreviousSibling())) {
      pe->InsertBefore(QuillonFileNewLineEnd(), before);
    }
    group = QuillonFileNewElement(name);
    pe->InsertBefore(group, before);
  }
  if (out != NULL) {
    *out = group;
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_GetOrAddGroup(QuillonFile *file, Node *parent, const char *name,
                                           Node **out) {
  QuillonErrorCode status = QuillonFile_GetGroup(file, parent, name, 0, out);
  // Only a missing group is added. An element of that name with another type gives
  // QUILLON_TYPE_MISMATCH, and a null out is refused by GetGroup before anything is added.
  if (status == QUILLON_NOT_FOUND) {
    status = QuillonFile_AddGroup(file, parent, name, -1, out);
  }
  return status;
}

// Counts by name alone, whatever type the elements have, so an index below the count can still
// give QUILLON_TYPE_MISMATCH when read.
int32 QuillonFile_CountChildren(QuillonFile *file, Node *parent, const char *name) {
  Node *p = NULL;
  if (QuillonFileBegin(file, parent, name, 0, 0, &p) != QUILLON_OK) {
    return 0;
  }
  int32 n = 0;
  for (Node *c = p->AsElementNode()->GetFirstChild(); c != NULL; c = QuillonFileNext(c)) {
    if (QuillonFileNameIs(c, name)) {
      n++;
    }
  }
  return n;
}

QuillonErrorCode QuillonFile_RemoveChild(QuillonFile *file, Node *parent, const char *name,
                                         int32 index) {
  Node *p = NULL;
  QuillonErrorCode status = QuillonFileBegin(file, parent, name, index, 0, &p);
  if (status != QUILLON_OK) {
    return status;
  }
  Node *element = QuillonFileFind(p, name, index);
  if (element == NULL) {
    return QUILLON_NOT_FOUND;
  }
  QuillonFileRemoveElement(p, element);
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_RemoveChildren(QuillonFile *file, Node *parent, const char *name) {
  Node *p = NULL;
  QuillonErrorCode status = QuillonFileBegin(file, parent, name, 0, 0, &p);
  if (status != QUILLON_OK) {
    return status;
  }
  // Looks up index 0 again after each removal, since the later elements move down by one. Finding
  // none at all is a success.
  for (Node *element = QuillonFileFind(p, name, 0); element != NULL;
       element = QuillonFileFind(p, name, 0)) {
    QuillonFileRemoveElement(p, element);
  }
  return QUILLON_OK;
}

// --- Values ------------------------------------------------------------------------------

// The index-th value element of that name and type, or a code.
static QuillonErrorCode QuillonFileFindValue(QuillonFile *file, Node *parent, const char *name,
                                             int32 index, const char *type, Node **out) {
  Node *p = NULL;
  QuillonErrorCode status = QuillonFileBegin(file, parent, name, index, 0, &p);
  if (status != QUILLON_OK) {
    return status;
  }
  Node *element = QuillonFileFind(p, name, index);
  if (element == NULL) {
    return QUILLON_NOT_FOUND;
  }
  if (!QuillonFileTypeIs(element, type)) {
    return QUILLON_TYPE_MISMATCH;
  }
  *out = element;
  return QUILLON_OK;
}

// Sets the index-th value element of that name to the encoded text.
static QuillonErrorCode QuillonFileSetValue(QuillonFile *file, Node *parent, const char *name,
                                            int32 index, const char *type,
                                            const std::string &encoded) {
  Node *p = NULL;
  QuillonErrorCode status = QuillonFileBegin(file, parent, name, index, -1, &p);
  if (status != QUILLON_OK) {
    return status;
  }
  // An index past the last element is not an error: with two elements of that name, setting index
  // 5 appends a third, which then has index 2.
  Node *element = index >= 0 ? QuillonFileFind(p, name, index) : NULL;
  if (element != NULL) {
    // Tested before the children are removed, so a refused call leaves the old value in place. An
    // untyped element is accepted and stays untyped.
    if (!QuillonFileTypeIs(element, type)) {
      return QUILLON_TYPE_MISMATCH;
    }
    QuillonFileRemoveChildrenOf(element);
  } else {
    element = QuillonFileNewElement(name);
    String typeValue(COPY, type, (int32)strlen(type));
    element->SetAttribute(kTypeAttribute, typeValue);
    QuillonFileAppendElement(p, element);
  }
  element->AsElementNode()->AppendChild(ulm::NodeLib::NewNamedNode(
      Types().textNode, String(REFER, encoded.data(), (int32)encoded.size())));
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_GetString(QuillonFile *file, Node *parent, const char *name,
                                       int32 index, char **out) {
  Node *element = NULL;
  QuillonErrorCode status = QuillonFileFindValue(file, parent, name, index, "string", &element);
  // The lookup comes first, so a null out still reports a missing or mistyped value and can serve
  // as a test for one.
  if (status != QUILLON_OK || out == NULL) {
    return status;
  }
  *out = QuillonFileDuplicate(QuillonFileValueText(element));
  return QUILLON_OK;
}

QuillonErrorCode QuillonFile_SetString(QuillonFile *file, Node *parent, const char *name,
                                       int32 index, const char *value) {
  return QuillonFileSetValue(file, parent, name, index, "string",
                             QuillonFileEncode(value != NULL ? value : ""));
}

QuillonErrorCode QuillonFile_GetInteger(QuillonFile *file, Node *parent, const char *name,
                                        const QuillonNameTable *table, int32 index, int32 *out) {
  Node *element = NULL;
  QuillonErrorCode status = QuillonFileFindValue(file, parent, name, index, "integer", &element);
  if (status != QUILLON_OK || out == NULL) {
    return status;
  }
  std::string text = QuillonFileValueText(element);
  // With a table the text must be one of its names; there is no fallback to decimal, and blanks
  // around the name are not removed. Text outside the table gives QUILLON_INVALID_XML and leaves
  // *out alone.
  if (table != NULL) {
    for (const QuillonNameTable *row = table; row->name != NULL; row++) {
      if (strcasecmp(row->name, text.c_str()) == 0) {
        *out = row->value;
        return QUILLON_OK;
      }
    }
    return QUILLON_INVALID_XML;
  }
  return QuillonFileScanInt(text.c_str(), out) ? QUILLON_OK : QUILLON_INVALID_XML;
}

QuillonErrorCode QuillonFile_SetInteger(QuillonFile *file, Node *parent, const char *name,
                                        const QuillonNameTable *table, int32 index, int32 value) {
  char text[256];
  if (table != NULL) {
    const QuillonNameTable *row = table;
    // The first row with the value gives the name, so of two names for one value the earlier is
    // written, while GetInteger reads either. A value without a row is refused before the tree is
    // touched.
    while (row->name != NULL && row->value != value) {
      row++;
    }
    if (row->name == NULL) {
      return QUILLON_INVALID_ARG;
    }
    snprintf(text, sizeof text, "%s", row->name);
  } else {
    snprintf(text, sizeof text, "%d", value);
  }
  // A table name is encoded like any string, so one holding "<" or "&" still reads back as the
  // same name.
  return QuillonFileSetValue(file, parent, name, index, "integer", QuillonFileEncode(text));
}
