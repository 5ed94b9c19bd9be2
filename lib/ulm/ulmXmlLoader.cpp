// The XML loader. The parse stack holds, per entry, a kind and a value:
//   0 the open-element marker (the loader's own address),
//   1 a NUL-terminated new[] array (element names, attribute names and values),
//   2 a node the evaluator returned.
// An open element takes three entries from its marker at m: the marker, its
// full name at m + 1, its node at m + 2; its content follows from m + 3. The
// markers' indices are kept on a list of their own, so the innermost open
// element is found at once.
#include "lib/ulm/ulmXmlLoader.h"

#include <cstring>
#include <vector>

namespace ulm {
namespace XMLParseLib {

using NodeLib::Node;
using StringLib::ADOPT;
using StringLib::COPY;
using StringLib::REFER;
using StringLib::String;
using TokenLib::InputException;
using TokenLib::Tokenizer;

// Under the Itanium C++ ABI, a virtual destructor defined outside its class gives that class's
// vtable and type information one home, this object file. Handlers that catch by one of these
// types compare that type information.
OpenTagException::~OpenTagException() = default;
CloseTagException::~CloseTagException() = default;
AttributeException::~AttributeException() = default;

namespace {

// A marker's value must not be null, since Push drops nulls, and must not be freed, since it is
// the loader itself. FreeEntries therefore acts on the other two kinds only.
enum { ENTRY_MARKER = 0, ENTRY_STRING = 1, ENTRY_NODE = 2 };

// Counted in entries, not elements: elements nested directly in one another, without attributes,
// take three each, so 66 of them fill 198 entries and the node of the 67th is the first to need
// more room.
const int32 kStackStart = 200;

class LoaderImpl : public virtual Loader {
 public:
  LoaderImpl();
  // The loader owns its tokenizer and both arrays through plain pointers, so a copy would delete
  // them a second time.
  LoaderImpl(const LoaderImpl &) = delete;
  LoaderImpl &operator=(const LoaderImpl &) = delete;
  ~LoaderImpl() override;

  void ToString(String &out) override;
  // Nodes left by a failed Load are released through whichever evaluator is set at that time, so
  // call Discard before setting another.
  void SetEvaluator(Evaluator *e) override { evaluator = e; }
  Evaluator *GetEvaluator() override { return evaluator; }
  void SetReader(IO::Reader *reader) override { tokenizer->SetReader(reader); }
  IO::Reader *GetReader() override { return tokenizer->GetReader(); }
  void ClearReader() override { tokenizer->ClearReader(); }
  void SetStrict(Bool s) override { strict = s; }
  Bool IsStrict() override { return strict; }
  void SetKeepLineBreakText(Bool keep) override { keepLineBreakText = keep; }
  Bool GetKeepLineBreakText() override { return keepLineBreakText; }
  Node *Load() override;
  void Discard() override;

 private:
  void Push(int32 kind, void *value);
  void PushString(String &text);
  void ParseStep();
  void ParseStartTag();
  void ParseAttributes();
  void ParseCloseTag();
  void CloseAt(int32 m);
  void ParseProcessingInstruction();
  void ParseMarkupDeclaration();
  void ParseDocumentType();
  void ParseReference();
  void ParseText();
  void FreeEntries(Bool throughEvaluator);

  Bool strict;
  Bool keepLineBreakText;
  Tokenizer *tokenizer;
  Evaluator *evaluator;
  // kinds[i] says how values[i] is freed. Both arrays have capacity slots and must grow and shift
  // together; slots from depth on are stale and must not be freed.
  int32 *kinds;
  void **values;
  int32 capacity;
  int32 depth;
  // The indices rise, and no marker lies above the last one, so entries above the innermost open
  // element can be moved without adjusting this list.
  std::vector<int32> openElements; // marker indices, innermost last
};

LoaderImpl::LoaderImpl()
    : strict(TRUE),
      keepLineBreakText(TRUE),
      tokenizer(TokenLib::NewTokenizer()),
      evaluator(nullptr),
      kinds(new int32[kStackStart]),
      values(new void *[kStackStart]),
      capacity(kStackStart),
      depth(0) {
  tokenizer->SetWhitespace(" \t\n\r");
  // Names end at the first character outside these sets. There is no '.', so in "<a.b/>" the name
  // is a, and the '.' then fails the start tag.
  tokenizer->AddWordCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_%:-",
                               "0123456789");
  tokenizer->SetQuoteCharacters("'", "\"");
  tokenizer->SetNumberCharacters("0123456789", "0123456789abcdefABCDEF");
}

LoaderImpl::~LoaderImpl() {
  // The evaluator may be gone already: nodes left over are released directly.
  FreeEntries(FALSE);
  delete tokenizer;
  delete[] kinds;
  delete[] values;
}

void LoaderImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "LoaderImpl");
}

// Empties the stack, freeing each entry as its kind requires. With TRUE the evaluator, if one is
// set, must still be alive. The marker indices go too, as they would point at freed entries.
void LoaderImpl::FreeEntries(Bool throughEvaluator) {
  for (int32 i = 0; i < depth; i++) {
    if (kinds[i] == ENTRY_STRING) {
      delete[] static_cast<char *>(values[i]);
    } else if (kinds[i] == ENTRY_NODE) {
      Node *node = static_cast<Node *>(values[i]);
      if (throughEvaluator && evaluator != nullptr) {
        evaluator->Release(node);
      } else {
        node->Release();
      }
    }
  }
  depth = 0;
  openElements.clear();
}

void LoaderImpl::Discard() {
  FreeEntries(TRUE);
}

void LoaderImpl::Push(int32 kind, void *value) {
  // A null adds no entry, so an evaluator can leave out a comment or a text by returning null.
  // Element must return a node, though: it is looked up at m + 2, and the content is counted from
  // m + 3.
  if (value == nullptr) {
    return;
  }
  if (depth + 1 > capacity) {
    // Growth is by half: 200 entries become 300, then 450. At a depth of 1 the product is cut to
    // 1, and the test below raises it to 2.
    int32 grown = (int32)(depth * 1.5);
    if (grown < depth + 1) {
      grown = depth + 1;
    }
    int32 *k = new int32[(size_t)grown];
    void **v = new void *[(size_t)grown];
    memcpy(k, kinds, sizeof(int32) * (size_t)depth);
    memcpy(v, values, sizeof(void *) * (size_t)depth);
    delete[] kinds;
    delete[] values;
    kinds = k;
    values = v;
    capacity = grown;
  }
  kinds[depth] = kind;
  values[depth] = value;
  depth++;
}

void LoaderImpl::PushString(String &text) {
  Push(ENTRY_STRING, text.Detach());
}

// Needs an evaluator. Discarding first keeps entries of an earlier failure out of the new result.
// Once no element is open, each marker and name has given way to a finished node, so EndDocument
// sees nodes only.
Node *LoaderImpl::Load() {
  Discard();
  while (tokenizer->HasMore()) {
    ParseStep();
  }
  if (!openElements.empty()) {
    throw TokenLib::NewInputException(tokenizer, "Premature EOF");
  }
  Node *result = evaluator->EndDocument(values, depth);
  depth = 0; // the entries are the result's now
  return result;
}

void LoaderImpl::ParseStep() {
  char c = tokenizer->Peek();
  if (c == '<') {
    // NextPeek moves past the '<' and shows the character after it. The three special forms skip
    // that character as well, while a start tag already stands at its name.
    char next = tokenizer->NextPeek();
    if (next == '/') {
      tokenizer->Skip();
      ParseCloseTag();
    } else if (next == '?') {
      tokenizer->Skip();
      ParseProcessingInstruction();
    } else if (next == '!') {
      tokenizer->Skip();
      ParseMarkupDeclaration();
    } else {
      ParseStartTag();
    }
  } else if (c == '&') {
    tokenizer->Skip();
    ParseReference();
  } else {
    ParseText();
  }
}

// For "<p:a x='1'>" at depth 5, the marker goes to 5, the name p:a to 6, and x and 1 to 7 and 8.
// Element gets first 7 and count 2 and consumes the pair; depth drops back to 7 and the node takes
// that slot. Content then starts at 8.
void LoaderImpl::ParseStartTag() {
  String name;
  tokenizer->ReadIdentifier(name);
  Push(ENTRY_MARKER, this);
  int32 m = depth - 1;
  openElements.push_back(m);
  // The stack takes the name's array; the parts below are copies of it.
  const char *full = name.GetChars();
  int32 length = name.GetLength();
  // In "p:a" the colon is at 1, so one character goes to the prefix and 3 - 1 - 1 = 1 to the local
  // name. The stack keeps the undivided name, because close tags are matched with the prefix
  // included.
  int32 colon = name.IndexOf(':');
  String prefix, localName;
  if (colon >= 0) {
    prefix.Assign(COPY, full, colon);
    localName.Assign(COPY, full + colon + 1, length - colon - 1);
  } else {
    localName.Assign(COPY, full, length);
  }
  PushString(name);

  ParseAttributes();
  Node *node = evaluator->Element(prefix, localName, values, m + 2, depth - (m + 2));
  depth = m + 2;
  Push(ENTRY_NODE, node);

  char c = tokenizer->ReadChar();
  if (c == '>') {
    return;
  }
  // The second ReadChar runs only after a '/'. Nothing may stand between '/' and '>': "<a / >"
  // reads the space here and fails.
  if (c == '/' && tokenizer->ReadChar() == '>') {
    CloseAt(m);
    return;
  }
  throw new CloseTagException(tokenizer->GetName(), tokenizer->GetLine(), tokenizer->GetColumn(),
                              localName.GetChars());
}

// Serves start tags and processing instructions. It pushes pairs until no name follows and leaves
// the character that stopped it, such as '>', '/' or '?', for the caller to check. Repeated names
// are not detected; both pairs reach the evaluator.
void LoaderImpl::ParseAttributes() {
  for (;;) {
    tokenizer->SkipWhitespace();
    String name;
    tokenizer->ReadWhile(TokenLib::FLAG_WORD_PART, name);
    if (name.IsEmpty()) {
      return;
    }
    String value;
    if (strict) {
      // Stays 0 unless a '=' was read, so a missing '=' and a missing quote end in the same
      // exception. Spaces are not skipped: for x = '1' the first character read is the space.
      char quote = 0;
      if (tokenizer->ReadChar() == '=') {
        quote = tokenizer->ReadChar();
      }
      if (quote != '"' && quote != '\'') {
        throw new AttributeException(tokenizer->GetName(), tokenizer->GetLine(),
                                     tokenizer->GetColumn(), name.GetChars());
      }
      tokenizer->ReadQuoted(quote, value);
    } else {
      // One space is accepted on either side of the '='. With two before it, the value stays
      // empty, the next round finds no name at the '=', and the caller refuses the tag.
      char c = tokenizer->Peek();
      if (c == ' ') {
        c = tokenizer->NextPeek();
      }
      if (c == '=') {
        c = tokenizer->NextPeek();
        if (c == ' ') {
          c = tokenizer->NextPeek();
        }
        if (c == '"' || c == '\'') {
          tokenizer->ReadChar();
          tokenizer->ReadQuoted(c, value);
        } else {
          tokenizer->ReadWhile(TokenLib::FLAG_WORD_PART, value);
        }
      }
    }
    // Both are pushed only after the value was read in full, so an error in it leaves no name
    // without a partner on the stack.
    PushString(name);
    PushString(value); // an empty value is an empty array
  }
}

// Precondition: m is the innermost open element. In "<a><b>t</b>", b has its marker at 3 and t
// lies at 6, so EndElement gets first 6 and count 1. The finished node then replaces the marker at
// 3 and becomes one content entry of a.
void LoaderImpl::CloseAt(int32 m) {
  Node *node = evaluator->EndElement(static_cast<Node *>(values[m + 2]), values, m + 3,
                                     depth - (m + 3));
  delete[] static_cast<char *>(values[m + 1]);
  depth = m;
  openElements.pop_back();
  Push(ENTRY_NODE, node);
}

// Compares the name with the innermost open element. In lenient mode a mismatch closes that
// element and tries the next one outwards, so a name that matches nothing closes all open elements
// before OpenTagException is raised.
void LoaderImpl::ParseCloseTag() {
  String name;
  tokenizer->ReadIdentifier(name);
  for (;;) {
    if (openElements.empty()) {
      throw new OpenTagException(tokenizer->GetName(), tokenizer->GetLine(), tokenizer->GetColumn(),
                                 name.GetChars());
    }
    int32 m = openElements.back();
    const char *openName = static_cast<const char *>(values[m + 1]);
    if ((int32)strlen(openName) == name.GetLength() &&
        memcmp(openName, name.GetChars(), (size_t)name.GetLength()) == 0) {
      tokenizer->SkipWhitespace();
      if (tokenizer->ReadChar() != '>') {
        throw new CloseTagException(tokenizer->GetName(), tokenizer->GetLine(),
                                    tokenizer->GetColumn(), name.GetChars());
      }
      CloseAt(m);
      return;
    }
    if (strict) {
      throw new CloseTagException(tokenizer->GetName(), tokenizer->GetLine(),
                                  tokenizer->GetColumn(), openName);
    }
    // Lenient: the innermost element ends empty and its content follows it.
    Node *node = evaluator->EndElement(static_cast<Node *>(values[m + 2]), values, m + 3, 0);
    // For "<a><b>t</a>", b's marker is at 3, its name at 4, its node at 5 and t at 6. The finished
    // b goes to 3, t moves down to 4 and depth falls from 7 to 5. The next round closes a with two
    // content entries, b and t.
    kinds[m] = ENTRY_NODE;
    values[m] = node;
    // Must come before the moves, which write over this slot.
    delete[] static_cast<char *>(values[m + 1]);
    memmove(&kinds[m + 1], &kinds[m + 3], sizeof(int32) * (size_t)(depth - (m + 3)));
    memmove(&values[m + 1], &values[m + 3], sizeof(void *) * (size_t)(depth - (m + 3)));
    depth -= 2;
    openElements.pop_back();
  }
}

void LoaderImpl::ParseProcessingInstruction() {
  String target;
  tokenizer->ReadIdentifier(target);
  // Only the pairs go on the stack, from first on, with no marker. The "?>" is checked before the
  // evaluator consumes them, so on failure they are still entries that Discard can free.
  int32 first = depth;
  ParseAttributes();
  tokenizer->Expect("?>");
  Node *node = evaluator->ProcessingInstruction(target, values, first, depth - first);
  depth = first;
  Push(ENTRY_NODE, node);
}

void LoaderImpl::ParseMarkupDeclaration() {
  char c = tokenizer->Peek();
  if (c == '-') {
    if (tokenizer->NextPeek() != '-') {
      throw TokenLib::NewInputException(tokenizer, "Unrecognized comment");
    }
    tokenizer->Skip();
    StringLib::StringBuffer *sink = nullptr;
    Node *node = nullptr;
    // Until the matching End call the node is in no stack entry, and FreeEntries could not reach
    // it. The handler therefore releases it, whatever was thrown, and passes the exception on.
    // CDATA and text do the same.
    evaluator->BeginComment(sink, node);
    try {
      tokenizer->ReadUntil(sink, "-->");
    } catch (...) {
      evaluator->Release(node);
      throw;
    }
    Push(ENTRY_NODE, evaluator->EndComment(sink, node));
    return;
  }
  if (c == '[') {
    // A 'C' commits to CDATA, so "<![CDATX[" fails in Expect. Other sections are refused by their
    // word, as INCLUDE is.
    if (tokenizer->NextPeek() == 'C') {
      tokenizer->Skip();
      tokenizer->Expect("DATA[");
      StringLib::StringBuffer *sink = nullptr;
      Node *node = nullptr;
      evaluator->BeginCData(sink, node);
      try {
        tokenizer->ReadUntil(sink, "]]>");
      } catch (...) {
        evaluator->Release(node);
        throw;
      }
      Push(ENTRY_NODE, evaluator->EndCData(sink, node));
      return;
    }
    tokenizer->SkipWhitespace();
    String word;
    tokenizer->ReadIdentifier(word);
    throw new UnimplementedException(word);
  }
  String word;
  tokenizer->ReadIdentifier(word);
  if (word.GetLength() == 7 && memcmp(word.GetChars(), "DOCTYPE", 7) == 0) {
    ParseDocumentType();
    return;
  }
  throw TokenLib::NewInputException(tokenizer, "Unknown element");
}

void LoaderImpl::ParseDocumentType() {
  // Ids that are not given stay empty. SYSTEM 'a.dtd' fills systemId alone; PUBLIC needs two
  // literals, the public one first.
  String name, publicId, systemId;
  tokenizer->SkipWhitespace();
  tokenizer->ReadIdentifier(name);
  tokenizer->SkipWhitespace();
  char c = tokenizer->Peek();
  if (c == '>') {
    tokenizer->Skip();
  } else if (c == '[') {
    // Refused as soon as the bracket is read, whatever follows it.
    tokenizer->ReadChar();
    throw NewUnimplementedException("DOCTYPE External Subset");
  } else {
    String keyword;
    tokenizer->ReadIdentifier(keyword);
    tokenizer->SkipWhitespace();
    if (keyword.GetLength() == 6 && memcmp(keyword.GetChars(), "SYSTEM", 6) == 0) {
      tokenizer->ReadStringLiteral(systemId);
    } else if (keyword.GetLength() == 6 && memcmp(keyword.GetChars(), "PUBLIC", 6) == 0) {
      tokenizer->ReadStringLiteral(publicId);
      tokenizer->SkipWhitespace();
      tokenizer->ReadStringLiteral(systemId);
    } else {
      throw TokenLib::NewInputException(tokenizer, "Unexpected external id");
    }
    tokenizer->SkipWhitespace();
    if (tokenizer->ReadChar() != '>') {
      throw TokenLib::NewInputException(tokenizer, "Missing '>' for DOCTYPE");
    }
  }
  Push(ENTRY_NODE, evaluator->DocumentType(name, publicId, systemId, nullptr));
}

void LoaderImpl::ParseReference() {
  if (tokenizer->Peek() == '#') {
    tokenizer->Skip();
    String digits;
    int32 code;
    // Only a lowercase x marks hex. In "&#X41;" no decimal digit follows the '#', which raises
    // "Missing number".
    Bool hex = tokenizer->Peek() == 'x';
    if (hex) {
      tokenizer->Skip();
      tokenizer->ReadWhile(TokenLib::FLAG_HEX_DIGIT, digits);
      if (digits.IsEmpty()) {
        throw TokenLib::NewInputException(tokenizer, "Missing hex number");
      }
      code = StringLib::ParseHex(digits);
    } else {
      tokenizer->ReadWhile(TokenLib::FLAG_DIGIT, digits);
      if (digits.IsEmpty()) {
        throw TokenLib::NewInputException(tokenizer, "Missing number");
      }
      code = StringLib::ParseInt(digits);
    }
    if (tokenizer->ReadChar() != ';') {
      throw TokenLib::NewInputException(tokenizer, "Missing ';' delimiter for reference");
    }
    // For "&#x263A;" the code passed is 0x3A, so only digits carries the whole number.
    Push(ENTRY_NODE, evaluator->CharacterReference((uint8)(code & 0xFF), digits, hex));
    return;
  }
  String name;
  tokenizer->ReadIdentifier(name);
  if (tokenizer->ReadChar() != ';') {
    throw TokenLib::NewInputException(tokenizer, "Missing ';' delimiter for reference");
  }
  Push(ENTRY_NODE, evaluator->EntityReference(name));
}

void LoaderImpl::ParseText() {
  StringLib::StringBuffer *sink = nullptr;
  Node *node = nullptr;
  evaluator->BeginText(sink, node);
  try {
    tokenizer->ReadText(sink);
  } catch (...) {
    evaluator->Release(node);
    throw;
  }
  if (!keepLineBreakText) {
    NodeLib::EditableString *text = node->AsEditableString();
    // A node without editable text counts as -1 and is kept. So are " \n" and "\n\n", which have
    // length 2 but do not begin with '\r'. A dropped node is released here and never reaches
    // EndText.
    int32 n = text != nullptr ? text->Length() : -1;
    if ((n == 1 && text->CharAt(0) == '\n') ||
        (n == 2 && text->CharAt(0) == '\r' && text->CharAt(1) == '\n')) {
      evaluator->Release(node);
      return;
    }
  }
  Push(ENTRY_NODE, evaluator->EndText(sink, node));
}

} // namespace

// The caller deletes the loader. The evaluator must live through Load and Discard, but the
// destructor does not call it.
Loader *NewLoader(IO::Reader *reader, Evaluator *evaluator) {
  LoaderImpl *loader = new LoaderImpl();
  loader->SetEvaluator(evaluator);
  loader->SetReader(reader);
  return loader;
}

} // namespace XMLParseLib
} // namespace ulm
