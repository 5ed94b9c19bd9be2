// The XML loader: a single-pass recogniser with an explicit stack that reads an
// XML text from a reader and reports every construct to an evaluator, which
// builds the result (the node factory, lib/ulm/ulmNodeFactory.h, builds a
// document tree). Not a validating parser, and not a general one:
//   - references stay nodes, never expanded ("&amp;" is an entity reference
//     named amp, "&#233;" a character reference whose child is the byte 0xE9);
//   - names are runs of letters, digits and "_%:-", a leading digit included;
//   - processing instructions are written with attribute syntax; a document
//     type has no internal subset; attribute values are not decoded;
//   - strict mode (the default) wants name="value" attributes and a matching
//     close tag; lenient mode takes x, x=1 and x = '1', and closes a wrongly
//     closed element as empty, its content becoming its following siblings.
// A loader, its reader and its evaluator are used by one thread.
//
//   std::unique_ptr<Evaluator> factory(NewNodeFactory());
//   std::unique_ptr<Loader> loader(NewLoader(reader, factory.get()));
//   Node *document = loader->Load();   // or it raises
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmString.h"
#include "lib/ulm/ulmTokenizer.h"

namespace ulm {
namespace XMLParseLib {

// The loader's exceptions carry the tokenizer's name, line and column; the
// message is the name the table of Load gives.
class OpenTagException : public TokenLib::InputException {
 public:
  using TokenLib::InputException::InputException;
  ~OpenTagException() override;
};

class CloseTagException : public TokenLib::InputException {
 public:
  using TokenLib::InputException::InputException;
  ~CloseTagException() override;
};

class AttributeException : public TokenLib::InputException {
 public:
  using TokenLib::InputException::InputException;
  ~AttributeException() override;
};

// What the loader reports to. values, first and count name a slice of the
// loader's stack: attribute name and value pairs (NUL-terminated new[] arrays,
// consumed by the call) or content nodes. Names and texts are Strings the call
// may take over (String::Detach).
class Evaluator : public virtual Interface {
 public:
  // Once, at the end, with the whole stack; the result Load returns.
  virtual NodeLib::Node *EndDocument(void **values, int32 count) = 0;
  virtual NodeLib::Node *ProcessingInstruction(StringLib::String &target, void **values,
                                               int32 first, int32 count) = 0;
  virtual NodeLib::Node *DocumentType(StringLib::String &name, StringLib::String &publicId,
                                      StringLib::String &systemId, NodeLib::Node *subset) = 0;
  virtual NodeLib::Node *External(void **values, int32 first, int32 count) = 0;
  virtual NodeLib::Node *Element(StringLib::String &prefix, StringLib::String &localName,
                                 void **values, int32 first, int32 count) = 0;
  // The element is complete: the slice is its content.
  virtual NodeLib::Node *EndElement(NodeLib::Node *node, void **values, int32 first,
                                    int32 count) = 0;
  virtual NodeLib::Node *EntityReference(StringLib::String &name) = 0;
  // code is the low 8 bits of the reference; digits as written, without "#"
  // or "x"; hex tells whether it was written "&#x".
  virtual NodeLib::Node *CharacterReference(uint8 code, StringLib::String &digits, Bool hex) = 0;
  virtual void BeginCData(StringLib::StringBuffer *&sink, NodeLib::Node *&node) = 0;
  virtual NodeLib::Node *EndCData(StringLib::StringBuffer *sink, NodeLib::Node *node) = 0;
  virtual void BeginComment(StringLib::StringBuffer *&sink, NodeLib::Node *&node) = 0;
  virtual NodeLib::Node *EndComment(StringLib::StringBuffer *sink, NodeLib::Node *node) = 0;
  // A text node whose AsEditableString the loader may read.
  virtual void BeginText(StringLib::StringBuffer *&sink, NodeLib::Node *&node) = 0;
  virtual NodeLib::Node *EndText(StringLib::StringBuffer *sink, NodeLib::Node *node) = 0;
  // Prepares a fresh result.
  virtual void Reset() = 0;
  // Frees a node the loader no longer wants.
  virtual void Release(NodeLib::Node *node) = 0;
};

class Loader : public virtual Interface {
 public:
  virtual void SetEvaluator(Evaluator *evaluator) = 0;
  virtual Evaluator *GetEvaluator() = 0;
  // The reader's name becomes the source of errors; input and position start
  // afresh.
  virtual void SetReader(IO::Reader *reader) = 0;
  virtual IO::Reader *GetReader() = 0;
  virtual void ClearReader() = 0;
  virtual void SetStrict(Bool strict) = 0;
  virtual Bool IsStrict() = 0;
  // FALSE drops text nodes that are exactly "\n" or "\r\n". TRUE by default.
  virtual void SetKeepLineBreakText(Bool keep) = 0;
  virtual Bool GetKeepLineBreakText() = 0;
  // Parses the whole input: the evaluator's EndDocument result. On an error
  // the entries parsed so far stay until Discard, the next Load or the
  // loader's deletion.
  //   Raised (a place in every InputException):
  //   InputException        "Premature EOF" (an element still open at the end),
  //                         "Missing identifier", "Unrecognized comment",
  //                         "Unknown element", "Unexpected external id",
  //                         "Expected quote for string literal",
  //                         "Missing '>' for DOCTYPE", "Missing hex number",
  //                         "Missing number", "Missing ';' delimiter for reference"
  //   CloseTagException     a start tag not ended by > or /> (its local name);
  //                         a close tag that does not match, strict (the open
  //                         element's name); one not ended by > (its name)
  //   OpenTagException      a close tag with nothing open (its name)
  //   AttributeException    an attribute without = and a quote, strict (its name)
  //   BadCharException      "<![C" without "DATA[", "<?" without "?>"
  //   UnimplementedException "DOCTYPE External Subset", or the word after "<!["
  //   NumberRangeException  a character reference beyond 32 bits
  //   IO::EOFException      the input ends inside a construct
  //   and whatever the reader raises.
  virtual NodeLib::Node *Load() = 0;
  // Frees what a failed Load left on the stack.
  virtual void Discard() = 0;
};

// A new loader (strict, keeping line-break text) over reader and evaluator,
// which it borrows; the caller's.
Loader *NewLoader(IO::Reader *reader, Evaluator *evaluator);

} // namespace XMLParseLib
} // namespace ulm
