// The in-memory XML document: a tree of nodes linked to parent, children and
// siblings. Every node points to a shared node type (lib/ulm/ulmNodeType.h) that
// says what it is and how it is written. ElementNode is the node of every kind
// but editable text; StringNode adds a gap buffer for text, CDATA and comments;
// DocumentImpl is the root.
//
// Ownership: a node owns its names, value, attributes, lock and listener list,
// never its children through its destructor: Release frees a whole subtree.
// Nodes from the factories belong to the caller until linked into a tree; a node
// removed or replaced out of a tree belongs to the caller again. Listeners are
// never owned. The tree itself is not locked: callers serialise changes.
//
// Every walk over a subtree here (Release, Clone, the event's way up) is a loop,
// never a recursion, so a document of any depth is safe.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmString.h"

namespace ulm {

namespace ThreadLib {
class Mutex;
}

namespace NodeLib {

class NodeType;
class ElementNode;
class NodeListener;
struct NodeEvent;

// The two path texts of a change record (ComputePaths, ulmNodeType.h).
struct NodePaths {
  StringLib::String path;
  StringLib::String altPath;
};

// Editable text: the interface through which client code edits a text node.
// Positions and counts are bytes.
class EditableString : public virtual Interface {
 public:
  virtual int32 Length() = 0;
  virtual int8 CharAt(int32 index) = 0;
  virtual void Insert(int32 position, const char *chars, int32 count) = 0;
  virtual void Delete(int32 position, int32 count) = 0;
  virtual void Replace(int32 position, const char *chars, int32 count, int32 removed) = 0;
  virtual void SetText(const char *chars, int32 count) = 0;
  virtual void Clear() = 0;
  // An owned copy of the text.
  virtual void GetText(StringLib::String &out) = 0;
};

class Node : public virtual Interface {
 public:
  // "Node".
  void ToString(StringLib::String &out) override;

  // Sets links, names, value and attributes to none and stores the type; with
  // listener support also makes the lock and an empty listener list. Called
  // once on a new node by every factory.
  virtual void Init(NodeType *type, Bool listenerSupport) = 0;
  // Takes both arrays (new[], or null) over.
  virtual void SetName(char *prefix, char *localName) = 0;
  // A new node of the same class holding a copy of this one without children.
  virtual Node *ShallowCopy() = 0;
  // A deep copy of the subtree; raises no event.
  virtual Node *Clone();
  // Destroys this node alone; children and links stay as they are.
  virtual void DeleteNode();
  // Destroys the subtree: every child first, then this node. Does not unlink
  // this node from its parent: remove it first.
  virtual void Release();
  // The value bytes, unchanged.
  virtual void WriteValue(IO::Writer *writer) = 0;
  // The node's own text as XML content: a named node's value verbatim, a text
  // node's characters escaped (StringLib::WriteEscaped).
  virtual void WriteText(IO::Writer *writer, Bool indent) = 0;
  virtual NodeType *GetType() = 0;
  virtual const char *GetPrefix() = 0;
  virtual const char *GetLocalName() = 0;
  // A named node: a borrowed reference to its value with its C-string length
  // (the empty string without one). A text node: an owned copy of its text.
  virtual void GetValue(StringLib::String &out) = 0;
  virtual ElementNode *AsElementNode() = 0;
  // Null but for text nodes.
  virtual EditableString *AsEditableString() = 0;
  virtual StringLib::StringBuffer *AsStringBuffer() = 0;
  // value's characters become the node's (String::Detach); a name already set
  // gets the new value.
  virtual void SetAttribute(const StringLib::String &name, StringLib::String &value) = 0;
  // FALSE (out untouched) without such an attribute; else out refers to the
  // value.
  virtual Bool GetAttribute(const StringLib::String &name, StringLib::String &out) = 0;
  // FALSE (out untouched) without attributes; else a new iterator in map order
  // whose values are const char pointers. The caller deletes it.
  virtual Bool GetAttributes(StringLib::_StringMapIterator *&out) = 0;
  // Both raise RuntimeException "ElementNode::AddNodeListener" or
  // "ElementNode::RemoveNodeListener" on a node without listener support.
  virtual void AddNodeListener(NodeListener *listener) = 0;
  virtual void RemoveNodeListener(NodeListener *listener) = 0;

  // The change events (lib/ulm/ulmNotifier.h).
  virtual void NotifyEdit(NodePaths &paths, int32 position, int32 inserted, int32 removed) = 0;
  virtual void NotifyAdd(Node *child, int32 count) = 0;
  virtual void NotifyRemove(NodePaths &paths, Node *formerPrevious, int32 count) = 0;
  virtual void NotifyReplace(NodePaths &paths, Node *newChild, int32 inserted, int32 removed) = 0;
  virtual void NotifyDetach(NodePaths &paths, Node *formerPrevious, int32 count) = 0;
  virtual void NotifyAttach(Node *child, int32 count) = 0;
  // Routes event up to the nearest node with a listener and queues it there.
  virtual void Dispatch(NodeEvent &event, Node *subject) = 0;
};

// A node's listener list: inline room for five before it grows.
struct NodeListenerList {
  NodeListener **elements;
  int32 count;
  int32 capacity;
  NodeListener *room[5];
};

class ElementNode : public Node {
 public:
  ElementNode();
  ElementNode(const ElementNode &) = delete;
  ElementNode &operator=(const ElementNode &) = delete;
  ~ElementNode() override;

  // "ElementNode".
  void ToString(StringLib::String &out) override;
  void Init(NodeType *type, Bool listenerSupport) override;
  void SetName(char *prefix, char *localName) override;
  Node *ShallowCopy() override;
  void WriteValue(IO::Writer *writer) override;
  void WriteText(IO::Writer *writer, Bool indent) override;
  NodeType *GetType() override;
  const char *GetPrefix() override;
  const char *GetLocalName() override;
  void GetValue(StringLib::String &out) override;
  ElementNode *AsElementNode() override;
  EditableString *AsEditableString() override;
  StringLib::StringBuffer *AsStringBuffer() override;
  void SetAttribute(const StringLib::String &name, StringLib::String &value) override;
  Bool GetAttribute(const StringLib::String &name, StringLib::String &out) override;
  Bool GetAttributes(StringLib::_StringMapIterator *&out) override;
  void AddNodeListener(NodeListener *listener) override;
  void RemoveNodeListener(NodeListener *listener) override;
  void NotifyEdit(NodePaths &paths, int32 position, int32 inserted, int32 removed) override;
  void NotifyAdd(Node *child, int32 count) override;
  void NotifyRemove(NodePaths &paths, Node *formerPrevious, int32 count) override;
  void NotifyReplace(NodePaths &paths, Node *newChild, int32 inserted, int32 removed) override;
  void NotifyDetach(NodePaths &paths, Node *formerPrevious, int32 count) override;
  void NotifyAttach(Node *child, int32 count) override;
  void Dispatch(NodeEvent &event, Node *subject) override;
  // Takes other's type, listener support, names, value and attributes (as new
  // copies); links, children and listeners are not copied.
  virtual void CopyFrom(ElementNode *other);

  // Tree operations. A node that has a parent leaves it first (with that
  // parent's remove event). Each returns the child it was given, ReplaceChild
  // the old child.
  Node *AppendChild(Node *child);
  Node *AttachChild(Node *child);
  // A null reference appends.
  Node *InsertBefore(Node *child, Node *reference);
  Node *InsertAfter(Node *child, Node *reference);
  // Raise IllegalArgumentException "Wrong parent" for a node of another parent.
  Node *RemoveChild(Node *child);
  Node *DetachChild(Node *child);
  // Raises IllegalArgumentException "Node::ReplaceChild" when old is not a
  // child. Replacing a node by itself changes nothing.
  Node *ReplaceChild(Node *newChild, Node *oldChild);

  Node *GetFirstChild() const { return firstChild; }
  Node *GetLastChild() const { return lastChild; }
  Node *GetNextSibling() const { return nextSibling; }
  Node *GetPreviousSibling() const { return previousSibling; }
  Node *GetParent() const { return parent; }
  int32 GetValueLength() const { return valueLength; }
  // The value becomes a copy of count bytes (and a NUL).
  void SetValue(const char *chars, int32 count);
  Bool HasListenerSupport() const { return lock != nullptr; }

  // A character reference that was written in hexadecimal ("&#x41;") keeps
  // that mark, so that it is written back the same way.
  Bool IsHexReference() const { return hexReference; }
  void SetHexReference(Bool hex) { hexReference = hex; }

  // Whether this node or one above it has a listener now: a change that no
  // listener can see needs no path texts.
  Bool IsWatched();

 protected:
  friend void LinkChildren(Node *parent, Node **nodes, int32 first, int32 count);
  friend class Node;

  void FreeContents();
  // The first step of every insertion: leave the former parent.
  void Take(ElementNode *child);
  // Takes child and links it as the last child, without an event.
  void LinkLast(Node *child);
  // Unlinks child from this node's children.
  void Unlink(ElementNode *child);
  void ComputeChildPaths(Node *child, NodePaths &paths);

  Node *firstChild;
  Node *lastChild;
  Node *nextSibling;
  Node *previousSibling;
  Node *parent;
  NodeType *type;
  char *prefix;
  char *localName;
  char *value;
  int32 valueLength;
  StringLib::_StringMap *attributes; // values: char * (new[])
  ThreadLib::Mutex *lock;
  NodeListenerList *listeners;
  Bool hexReference;
};

// The text node: character data, CDATA or a comment in a gap buffer. The text
// is buffer[0, gap) followed by buffer[gap + capacity - length, capacity).
// Append adds a character without an event (the loader fills text this way);
// the EditableString operations raise an edit event.
class StringNode : public ElementNode,
                   public virtual EditableString,
                   public virtual StringLib::StringBuffer {
 public:
  StringNode();
  ~StringNode() override;

  // "StringNode".
  void ToString(StringLib::String &out) override;
  Node *ShallowCopy() override;
  void WriteValue(IO::Writer *writer) override;
  void WriteText(IO::Writer *writer, Bool indent) override;
  void GetValue(StringLib::String &out) override;
  EditableString *AsEditableString() override;
  StringLib::StringBuffer *AsStringBuffer() override;

  int32 Length() override;
  int8 CharAt(int32 index) override;
  void Append(char c) override;
  void Insert(int32 position, const char *chars, int32 count) override;
  void Delete(int32 position, int32 count) override;
  void Replace(int32 position, const char *chars, int32 count, int32 removed) override;
  void SetText(const char *chars, int32 count) override;
  void Clear() override;
  void GetText(StringLib::String &out) override;

  // The text inserted without an event (the factories' initial text).
  void InsertQuietly(int32 position, const char *chars, int32 count);
  int32 GetCapacity() const { return capacity; }
  int32 GetGap() const { return gap; }

 private:
  // Positions outside the text are clamped into it.
  int32 ClampPosition(int32 position) const;
  void MoveGap(int32 position);
  void RawInsert(int32 position, const char *chars, int32 count);
  void RawDelete(int32 position, int32 count);
  void PathsBefore(NodePaths &paths);

  char *buffer;
  int32 capacity;
  int32 length;
  int32 gap;
};

// The document root; always made with listener support.
class DocumentImpl : public ElementNode {
 public:
  // "DocumentImpl".
  void ToString(StringLib::String &out) override;
};

// Factories. Every node they make belongs to the caller.
// An ElementNode of type without listener support.
Node *NewNode(NodeType *type);
// An ElementNode of the "Element" type named localName (copied; null for none).
ElementNode *NewElement(const char *localName, Bool listenerSupport);
// An ElementNode of type named prefix:localName (both copied, either null).
ElementNode *NewElement(const char *prefix, const char *localName, NodeType *type);
// A StringNode of type, empty (capacity 10) or holding text.
StringNode *NewStringNode(NodeType *type);
StringNode *NewStringNode(NodeType *type, const char *text);
StringNode *NewStringNode(NodeType *type, const StringLib::String &text);
// An ElementNode of type whose value is a copy of name (null: empty).
ElementNode *NewNamedNode(NodeType *type, const char *name);
ElementNode *NewNamedNode(NodeType *type, const StringLib::String &name);
// A DocumentImpl of type, with listener support.
DocumentImpl *NewDocument(NodeType *type);
// Installs nodes[first .. first + count) as parent's children, in order and
// without events; parent's former children are not unlinked. A count of 0
// changes nothing.
void LinkChildren(Node *parent, Node **nodes, int32 first, int32 count);

} // namespace NodeLib
} // namespace ulm
