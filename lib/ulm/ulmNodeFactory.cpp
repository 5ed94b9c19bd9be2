// The node factory: what each construct the loader reports becomes.
#include "lib/ulm/ulmNodeFactory.h"

namespace ulm {
namespace XMLParseLib {

using NodeLib::ElementNode;
using NodeLib::Node;
using StringLib::ADOPT;
using StringLib::REFER;
using StringLib::String;

// The root is made at once, so that EndDocument has a node to link the top-level nodes under. The
// factory owns it until EndDocument hands it out.
NodeFactory::NodeFactory() : document(nullptr), types(NodeLib::Types()) {
  document = NodeLib::NewDocument(types.document);
}

// After EndDocument the pointer is null, so only a root that was not handed out is freed here,
// with its subtree.
NodeFactory::~NodeFactory() {
  if (document != nullptr) {
    document->Release();
  }
}

Evaluator *NewNodeFactory() {
  return new NodeFactory();
}

void NodeFactory::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "NodeFactory");
}

// Ownership of the root passes to the caller. Reset must make a new root before this can be called
// again.
Node *NodeFactory::EndDocument(void **values, int32 count) {
  NodeLib::LinkChildren(document, reinterpret_cast<Node **>(values), 0, count);
  Node *result = document;
  document = nullptr;
  return result;
}

// The range holds names and values in turn, each a new[] array that is used up here: first 2 and
// count 4 give the pairs (2, 3) and (4, 5). The value array moves into the node without a copy,
// while the name is only borrowed for the call and then freed.
void NodeFactory::SetAttributes(Node *node, void **values, int32 first, int32 count) {
  for (int32 i = first; i + 1 < first + count; i += 2) {
    char *name = static_cast<char *>(values[i]);
    char *value = static_cast<char *>(values[i + 1]);
    String n(REFER, name, StringLib::Length(name));
    String v;
    v.Init(ADOPT, value, StringLib::Length(value)); // frees an empty one at once
    node->SetAttribute(n, v);
    delete[] name;
  }
}

Node *NodeFactory::ProcessingInstruction(String &target, void **values, int32 first, int32 count) {
  Node *node = NodeLib::NewNamedNode(types.processingInstruction, target);
  SetAttributes(node, values, first, count);
  return node;
}

Node *NodeFactory::DocumentType(String &name, String &publicId, String &systemId, Node *subset) {
  Node *node = NodeLib::NewNode(types.declaration);
  Node *children[4] = {NodeLib::NewNamedNode(types.staticTextNode, name),
                       NodeLib::NewNamedNode(types.staticTextNode, publicId),
                       NodeLib::NewNamedNode(types.staticTextNode, systemId), subset};
  // A child's position tells its meaning, so the three texts are linked even when empty; only a
  // null subset is left out, by the smaller count.
  NodeLib::LinkChildren(node, children, 0, subset != nullptr ? 4 : 3);
  return node;
}

Node *NodeFactory::External(void **values, int32 first, int32 count) {
  Node *node = NodeLib::NewNode(types.external);
  NodeLib::LinkChildren(node, reinterpret_cast<Node **>(values), first, count);
  return node;
}

Node *NodeFactory::Element(String &prefix, String &localName, void **values, int32 first,
                           int32 count) {
  Node *node = NodeLib::NewNode(types.element);
  // Detach gives both arrays to the node, which frees them later; the two strings no longer own
  // them.
  node->SetName(prefix.Detach(), localName.Detach());
  SetAttributes(node, values, first, count);
  return node;
}

Node *NodeFactory::EndElement(Node *node, void **values, int32 first, int32 count) {
  NodeLib::LinkChildren(node, reinterpret_cast<Node **>(values), first, count);
  return node;
}

Node *NodeFactory::EntityReference(String &name) {
  return NodeLib::NewNamedNode(types.entityRefNode, name);
}

// The digits stay as the node's value for writing back, and the child holds the decoded character:
// code 65 gives a child with the text "A".
Node *NodeFactory::CharacterReference(uint8 code, String &digits, Bool hex) {
  ElementNode *node = NodeLib::NewNamedNode(types.charRefNode, digits);
  node->SetHexReference(hex);
  char c = (char)code;
  // Referring to the local c is enough, because NewNamedNode copies the byte.
  Node *child = NodeLib::NewNamedNode(types.staticTextNode, String(REFER, &c, 1));
  NodeLib::LinkChildren(node, &child, 0, 1);
  return node;
}

// The sink is the new node itself seen as a StringBuffer, so appended characters land directly in
// its gap buffer. The End methods therefore only return the node, and the sink must not be freed
// separately.
Node *NodeFactory::NewText(NodeLib::NodeType *type, StringLib::StringBuffer *&sink) {
  NodeLib::StringNode *node = NodeLib::NewStringNode(type);
  sink = node->AsStringBuffer();
  return node;
}

void NodeFactory::BeginCData(StringLib::StringBuffer *&sink, Node *&node) {
  node = NewText(types.cdataNode, sink);
}

Node *NodeFactory::EndCData(StringLib::StringBuffer *, Node *node) {
  return node;
}

void NodeFactory::BeginComment(StringLib::StringBuffer *&sink, Node *&node) {
  node = NewText(types.commentNode, sink);
}

Node *NodeFactory::EndComment(StringLib::StringBuffer *, Node *node) {
  return node;
}

void NodeFactory::BeginText(StringLib::StringBuffer *&sink, Node *&node) {
  node = NewText(types.textNode, sink);
}

Node *NodeFactory::EndText(StringLib::StringBuffer *, Node *node) {
  return node;
}

// A root already handed out by EndDocument is left alone; one still held is freed with its
// subtree.
void NodeFactory::Reset() {
  if (document != nullptr) {
    document->Release();
  }
  document = NodeLib::NewDocument(types.document);
}

void NodeFactory::Release(Node *node) {
  if (node != nullptr) {
    node->Release();
  }
}

} // namespace XMLParseLib
} // namespace ulm
