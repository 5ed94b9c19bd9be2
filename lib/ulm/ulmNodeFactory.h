// The node factory: the loader's evaluator that builds a document tree of the
// library's node types. It produces one document: after EndDocument hands it to
// the caller, the factory holds none until Reset. The document is made with
// listener support, every other node without.
//
//   element            "Element" ElementNode: prefix, local name, attributes
//   text               "TextNode" StringNode
//   comment, CDATA     "CommentNode", "CDataNode" StringNode
//   processing instr.  "ProcessingInstruction" named node (the target) with the
//                      pseudo-attributes as attributes
//   entity reference   "EntityRefNode" named node (the name)
//   character ref.     "CharRefNode" named node (the digits as written, with
//                      the hexadecimal mark) whose one "StaticTextNode" child
//                      holds the character's low 8 bits
//   document type      "Declaration" node with three "StaticTextNode" children
//                      (name, public id, system id)
#pragma once

#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmXmlLoader.h"

namespace ulm {
namespace XMLParseLib {

class NodeFactory : public virtual Evaluator {
 public:
  NodeFactory();
  NodeFactory(const NodeFactory &) = delete;
  NodeFactory &operator=(const NodeFactory &) = delete;
  // Releases a document not yet handed over.
  ~NodeFactory() override;

  // "NodeFactory".
  void ToString(StringLib::String &out) override;
  NodeLib::Node *EndDocument(void **values, int32 count) override;
  NodeLib::Node *ProcessingInstruction(StringLib::String &target, void **values, int32 first,
                                       int32 count) override;
  NodeLib::Node *DocumentType(StringLib::String &name, StringLib::String &publicId,
                              StringLib::String &systemId, NodeLib::Node *subset) override;
  NodeLib::Node *External(void **values, int32 first, int32 count) override;
  NodeLib::Node *Element(StringLib::String &prefix, StringLib::String &localName, void **values,
                         int32 first, int32 count) override;
  NodeLib::Node *EndElement(NodeLib::Node *node, void **values, int32 first, int32 count) override;
  NodeLib::Node *EntityReference(StringLib::String &name) override;
  NodeLib::Node *CharacterReference(uint8 code, StringLib::String &digits, Bool hex) override;
  void BeginCData(StringLib::StringBuffer *&sink, NodeLib::Node *&node) override;
  NodeLib::Node *EndCData(StringLib::StringBuffer *sink, NodeLib::Node *node) override;
  void BeginComment(StringLib::StringBuffer *&sink, NodeLib::Node *&node) override;
  NodeLib::Node *EndComment(StringLib::StringBuffer *sink, NodeLib::Node *node) override;
  void BeginText(StringLib::StringBuffer *&sink, NodeLib::Node *&node) override;
  NodeLib::Node *EndText(StringLib::StringBuffer *sink, NodeLib::Node *node) override;
  void Reset() override;
  void Release(NodeLib::Node *node) override;

  // The document being built, or null after EndDocument.
  NodeLib::Node *GetDocument() const { return document; }

 private:
  void SetAttributes(NodeLib::Node *node, void **values, int32 first, int32 count);
  NodeLib::Node *NewText(NodeLib::NodeType *type, StringLib::StringBuffer *&sink);

  NodeLib::Node *document;
  NodeLib::NodeTypes types;
};

// A new factory holding a new document; the caller deletes it.
Evaluator *NewNodeFactory();

} // namespace XMLParseLib
} // namespace ulm
