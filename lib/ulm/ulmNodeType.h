// Node types and XML output. A node type is a shared object that names a kind of
// node, knows its tag, makes nodes of its kind and writes them as XML. The
// library makes its eleven types once, on first use, and keeps them to the end
// of the process; nodes point to them and never own them.
//
// Output is one Write call per piece. The indent flag only adds line feeds
// inside markup (before the ">" that closes a start or end tag, around a
// comment's text), never blanks, so character data is the same either way.
// Names and attribute values are written verbatim. Writing a tree is a loop over
// it, never a recursion, so a document of any depth can be written.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace NodeLib {

// The two writers a path is built in: the path and the second path.
struct PathWriters {
  IO::StringWriter *path;
  IO::StringWriter *altPath;
};

class NodeType : public virtual Interface {
 public:
  virtual const StringLib::String &GetName() = 0;
  // Whether an element of this type records its type name in its start tag.
  virtual Bool WritesTypeAttribute() = 0;
  // The node's tag name, or null.
  virtual const char *GetTagName(Node *node) = 0;
  // Writes the node (and, for elements and documents, its subtree).
  virtual void Write(IO::Writer *writer, Node *node, Bool indent) = 0;
  // Appends the node's path, its ancestors' steps first.
  virtual Bool AppendPath(PathWriters &pair, Node *node) = 0;
  virtual Node *NewNode() = 0;
  virtual Node *NewTextNode(const StringLib::String &text) = 0;

  // The two halves of writing a node inside a tree walk: WriteStart writes
  // what comes before the children and answers TRUE when the walk is to write
  // the children and then call WriteEnd. By default the node is written whole
  // (Write) and its children are not.
  virtual Bool WriteStart(IO::Writer *writer, Node *node, Bool indent);
  virtual void WriteEnd(IO::Writer *writer, Node *node, Bool indent);
};

class SimpleNodeType : public virtual NodeType {
 public:
  explicit SimpleNodeType(const char *name);
  // "SimpleNodeType", for every subclass too.
  void ToString(StringLib::String &out) override;
  const StringLib::String &GetName() override;
  Bool WritesTypeAttribute() override;
  // The node's local name.
  const char *GetTagName(Node *node) override;
  // The node's WriteText: escaped characters or the verbatim value.
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
  Bool AppendPath(PathWriters &pair, Node *node) override;
  Node *NewNode() override;
  Node *NewTextNode(const StringLib::String &text) override;
  // The node's own step: its tag name, with "[n]" when a sibling of the same
  // name stands directly before or after it. FALSE without a tag name.
  virtual Bool AppendPathStep(PathWriters &pair, Node *node);
  // Whether the step is left out of the second path: never here.
  virtual Bool OmitFromAltPath(IO::Writer *writer, Node *node);

 private:
  StringLib::String name;
};

// Element: "<", the prefix and ":", the tag, the attributes, then "/>" or ">",
// the children and the end tag. Without a tag name only the children.
class ElementType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
  Bool WriteStart(IO::Writer *writer, Node *node, Bool indent) override;
  void WriteEnd(IO::Writer *writer, Node *node, Bool indent) override;
};

// "<![CDATA[", the text unchanged, "]]>".
class CDataType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
};

// "&#", "x" for a hexadecimal reference, the digits, ";". The child that
// holds the character is not written.
class CharRefType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
};

// "<!--", the text unchanged, "-->".
class CommentType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
};

// "<!DOCTYPE " with the root name and the SYSTEM or PUBLIC identifiers, from
// the first three children.
class DeclarationType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
};

// The children.
class DocumentType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
  Bool WriteStart(IO::Writer *writer, Node *node, Bool indent) override;
};

// "&", the name, ";".
class EntityRefType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
};

// "<?", the target, the attributes, " ?>".
class ProcessingInstType : public SimpleNodeType {
 public:
  using SimpleNodeType::SimpleNodeType;
  void Write(IO::Writer *writer, Node *node, Bool indent) override;
};

// The eleven types, made in this order on first use and deleted in the same
// order at process exit.
struct NodeTypes {
  NodeType *cdataNode;             // "CDataNode": a CDATA section's text
  NodeType *charRefNode;           // "CharRefNode": digits, the character as child
  NodeType *commentNode;           // "CommentNode"
  NodeType *declaration;           // "Declaration": name, public and system id
  NodeType *document;              // "Document"
  NodeType *element;               // "Element"
  NodeType *external;              // "External": an internal subset (never made)
  NodeType *entityRefNode;         // "EntityRefNode": the entity name
  NodeType *processingInstruction; // "ProcessingInstruction": target, attributes
  NodeType *staticTextNode;        // "StaticTextNode": literal text
  NodeType *textNode;              // "TextNode": character data
};
const NodeTypes &Types();

// The node's type's Write.
void WriteNode(IO::Writer *writer, Node *node, Bool indent);
// Each child in order, each with its subtree.
void WriteChildren(IO::Writer *writer, Node *node, Bool indent);
// " name=" and the quoted value for each attribute, in map order.
void WriteAttributes(IO::Writer *writer, Node *node);
// The value in "'" when it holds a double quote, else in double quotes.
void WriteQuoted(IO::Writer *writer, const StringLib::String &value);
// The node with indentation on standard output, a line feed, a flush.
void PrintNode(Node *node);
// The node's XML text without line breaks; the message of an IOException that
// writing raised instead.
void ToXmlString(Node *node, StringLib::String &out);
// The node's XML text as an entry of the library log at level 5, when the
// logger's level is 5 or more.
void TraceNode(Node *node);
// The node's path texts (tag names from the top of its tree, "/" between, a
// step followed by "[n]" among same-named neighbours); a node without a tag
// name gets its parent's.
void ComputePaths(Node *node, NodePaths &out);
// TRUE when the node's type gives it a tag name equal to name.
Bool NameEquals(Node *node, const StringLib::String &name);

} // namespace NodeLib
} // namespace ulm
