// The node tree: links, names, attributes, the text buffer of text nodes and the
// factories. Events are raised here and routed in lib/ulm/ulmNotifier.cpp; path
// texts come from lib/ulm/ulmNodeType.cpp and are made only when a listener can
// see the change.
#include "lib/ulm/ulmNode.h"

#include <cstring>

#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmNotifier.h"
#include "lib/ulm/ulmStringInt.h"
#include "lib/ulm/ulmThread.h"

namespace ulm {
namespace NodeLib {

using StringLib::ADOPT;
using StringLib::COPY;
using StringLib::REFER;
using StringLib::String;

static const int32 kTextStartCapacity = 10;

static char *NodeCopyText(const char *text) {
  return text == nullptr ? nullptr : StringLib::Duplicate(text);
}

// --- Node -------------------------------------------------------------------

void Node::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "Node");
}

// Walks by the links instead of recursing, so depth costs no stack. For a with children b and c,
// and d below b, the copies are made in the order a, b, d, c. The copy has no parent or siblings,
// and listeners are not copied.
Node *Node::Clone() {
  // Copies the subtree in document order, keeping in copyParent the copy of
  // the current source node's parent.
  Node *rootCopy = ShallowCopy();
  Node *source = AsElementNode()->firstChild;
  ElementNode *copyParent = rootCopy->AsElementNode();
  while (source != nullptr) {
    Node *copy = source->ShallowCopy();
    ElementNode *c = copy->AsElementNode();
    c->parent = copyParent;
    c->previousSibling = copyParent->lastChild;
    if (copyParent->lastChild != nullptr) {
      copyParent->lastChild->AsElementNode()->nextSibling = copy;
    } else {
      copyParent->firstChild = copy;
    }
    copyParent->lastChild = copy;

    ElementNode *s = source->AsElementNode();
    if (s->firstChild != nullptr) {
      copyParent = c;
      source = s->firstChild;
      continue;
    }
    // Climbs to the nearest ancestor with a next sibling, and copyParent climbs in step. In the
    // example source goes from d to b and copyParent from the copy of b to the copy of a, which
    // then receives c. Reaching this ends the walk, with copyParent null and no longer needed.
    while (source != this && source->AsElementNode()->nextSibling == nullptr) {
      source = source->AsElementNode()->parent;
      copyParent = copyParent->parent != nullptr ? copyParent->parent->AsElementNode() : nullptr;
    }
    source = source == this ? nullptr : source->AsElementNode()->nextSibling;
  }
  return rootCopy;
}

void Node::DeleteNode() {
  delete this;
}

// A node that still has a parent must be removed from it first, or the parent would keep a pointer
// to freed memory.
void Node::Release() {
  // Deletes leaves first: go down the first children, delete the leaf, and
  // go on with its next sibling or, when it was the last, its parent, which
  // has become a leaf. This node's own links stay as they are.
  ElementNode *top = AsElementNode();
  Node *node = top->firstChild;
  if (node == nullptr) {
    DeleteNode();
    return;
  }
  for (;;) {
    ElementNode *e = node->AsElementNode();
    if (e->firstChild != nullptr) {
      node = e->firstChild;
      continue;
    }
    ElementNode *up = e->parent->AsElementNode();
    // Read before the node is deleted. Moving the parent's firstChild on to it turns the parent
    // into a leaf after its last child.
    Node *next = e->nextSibling;
    up->firstChild = next;
    if (next == nullptr) {
      up->lastChild = nullptr;
    }
    node->DeleteNode();
    if (next != nullptr) {
      node = next;
    } else if (up == top) {
      break;
    } else {
      node = up;
    }
  }
  DeleteNode();
}

// --- ElementNode ------------------------------------------------------------

ElementNode::ElementNode()
    : firstChild(nullptr),
      lastChild(nullptr),
      nextSibling(nullptr),
      previousSibling(nullptr),
      parent(nullptr),
      type(nullptr),
      prefix(nullptr),
      localName(nullptr),
      value(nullptr),
      valueLength(0),
      attributes(nullptr),
      lock(nullptr),
      listeners(nullptr),
      hexReference(FALSE) {}

ElementNode::~ElementNode() {
  FreeContents();
}

// Frees what the node itself owns, not its children. The freed pointers become null, so Init and
// the destructor can both call this on the same node.
void ElementNode::FreeContents() {
  delete[] prefix;
  delete[] localName;
  delete[] value;
  prefix = localName = value = nullptr;
  valueLength = 0;
  if (attributes != nullptr) {
    StringLib::_StringMapIterator *it = attributes->NewIterator();
    String key;
    char *v = nullptr;
    while (it->Next(key, &v)) {
      delete[] v;
    }
    delete it;
    delete attributes;
    attributes = nullptr;
  }
  delete lock;
  lock = nullptr;
  if (listeners != nullptr) {
    // elements points to the room inside the list until AddNodeListener outgrows it; only a grown
    // array is a separate allocation.
    if (listeners->elements != listeners->room) {
      delete[] listeners->elements;
    }
    delete listeners;
    listeners = nullptr;
  }
}

void ElementNode::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "ElementNode");
}

// Forgets the links without telling parent, siblings or children, so it is for nodes outside a
// tree. lock and listeners are made together or not at all, which is why other methods test only
// lock.
void ElementNode::Init(NodeType *nodeType, Bool listenerSupport) {
  FreeContents();
  firstChild = lastChild = nextSibling = previousSibling = parent = nullptr;
  type = nodeType;
  hexReference = FALSE;
  if (listenerSupport) {
    lock = ThreadLib::NewMutex();
    listeners = new NodeListenerList();
    listeners->elements = listeners->room;
    listeners->count = 0;
    listeners->capacity = 5;
  }
}

// Takes over both arrays, which must come from new[]. Passing the present pointer for one part
// keeps that part; the comparison stops it from being freed while still in use.
void ElementNode::SetName(char *newPrefix, char *newLocalName) {
  if (newPrefix != prefix) {
    delete[] prefix;
  }
  if (newLocalName != localName) {
    delete[] localName;
  }
  prefix = newPrefix;
  localName = newLocalName;
}

Node *ElementNode::ShallowCopy() {
  ElementNode *copy = new ElementNode();
  copy->CopyFrom(this);
  return copy;
}

// Copies what belongs to the node alone, not links or children. The copy gets an empty listener
// list of its own when other has one.
void ElementNode::CopyFrom(ElementNode *other) {
  Init(other->type, other->lock != nullptr);
  prefix = NodeCopyText(other->prefix);
  localName = NodeCopyText(other->localName);
  if (other->value != nullptr) {
    value = StringLib::CopyRange(other->value, 0, other->valueLength);
  }
  valueLength = other->valueLength;
  hexReference = other->hexReference;
  if (other->attributes != nullptr) {
    // The same map layout, so the copy writes its attributes in the same
    // order; then each value becomes a copy of its own.
    auto *map = dynamic_cast<StringLib::StringMapImpl *>(other->attributes);
    attributes = map != nullptr ? map->Copy()
                                : StringLib::NewStringMap((int32)sizeof(char *), 20, 0.75f);
    StringLib::_StringMapIterator *it = other->attributes->NewIterator();
    String key;
    char *v = nullptr;
    while (it->Next(key, &v)) {
      char *copy = NodeCopyText(v);
      // The former pointer is not asked for, because it is other's array and must not be freed
      // here.
      attributes->Put(key, &copy, nullptr);
    }
    delete it;
  }
}

void ElementNode::SetValue(const char *chars, int32 count) {
  // Copied before the old value is freed, so chars may point into the present value. A negative
  // count gives an empty text.
  char *copy = StringLib::CopyRange(chars != nullptr ? chars : "", 0, count < 0 ? 0 : count);
  delete[] value;
  value = copy;
  valueLength = count < 0 ? 0 : count;
}

void ElementNode::WriteValue(IO::Writer *writer) {
  writer->Write(value != nullptr ? value : "", valueLength);
}

void ElementNode::WriteText(IO::Writer *writer, Bool) {
  WriteValue(writer);
}

NodeType *ElementNode::GetType() {
  return type;
}

const char *ElementNode::GetPrefix() {
  return prefix;
}

const char *ElementNode::GetLocalName() {
  return localName;
}

// out only refers to the node's text, so it is good until the value changes or the node is
// deleted. The length comes from strlen and ends at the first NUL.
void ElementNode::GetValue(String &out) {
  if (value == nullptr) {
    out.Clear();
    return;
  }
  out.Assign(REFER, value, (int32)strlen(value));
}

ElementNode *ElementNode::AsElementNode() {
  return this;
}

EditableString *ElementNode::AsEditableString() {
  return nullptr;
}

StringLib::StringBuffer *ElementNode::AsStringBuffer() {
  return nullptr;
}

// Detach takes the array out of newValue, so the node owns it without making a copy. Put gives
// back the array it replaced, if there was one, to be freed.
void ElementNode::SetAttribute(const String &name, String &newValue) {
  if (attributes == nullptr) {
    attributes = StringLib::NewStringMap((int32)sizeof(char *), 20, 0.75f);
  }
  char *array = newValue.Detach();
  char *old = nullptr;
  if (attributes->Put(name, &array, &old)) {
    delete[] old;
  }
}

Bool ElementNode::GetAttribute(const String &name, String &out) {
  char *v = nullptr;
  if (attributes == nullptr || !attributes->Get(name, &v)) {
    return FALSE;
  }
  out.Assign(REFER, v, (int32)strlen(v));
  return TRUE;
}

Bool ElementNode::GetAttributes(StringLib::_StringMapIterator *&out) {
  if (attributes == nullptr) {
    return FALSE;
  }
  out = attributes->NewIterator();
  return TRUE;
}

// The same listener added twice is listed twice. The sixth listener outgrows the first 5 places:
// (5 + 1) * 1.5 gives 9, and the tenth gives 15.
void ElementNode::AddNodeListener(NodeListener *listener) {
  if (lock == nullptr) {
    throw NewRuntimeException("ElementNode::AddNodeListener");
  }
  lock->Lock();
  NodeListenerList *list = listeners;
  if (list->count + 1 > list->capacity) {
    int32 capacity = (int32)((list->count + 1) * 1.5);
    NodeListener **grown;
    try {
      grown = new NodeListener *[(size_t)capacity];
    } catch (...) {
      lock->Unlock();
      throw;
    }
    memcpy(grown, list->elements, sizeof(NodeListener *) * (size_t)list->count);
    if (list->elements != list->room) {
      delete[] list->elements;
    }
    list->elements = grown;
    list->capacity = capacity;
  }
  list->elements[list->count++] = listener;
  lock->Unlock();
}

// Takes out the first match only, and the others keep their order; a listener that is not listed
// changes nothing.
void ElementNode::RemoveNodeListener(NodeListener *listener) {
  if (lock == nullptr) {
    throw NewRuntimeException("ElementNode::RemoveNodeListener");
  }
  lock->Lock();
  NodeListenerList *list = listeners;
  for (int32 i = 0; i < list->count; i++) {
    if (list->elements[i] == listener) {
      memmove(&list->elements[i], &list->elements[i + 1],
              sizeof(NodeListener *) * (size_t)(list->count - i - 1));
      list->count--;
      break;
    }
  }
  lock->Unlock();
}

Bool ElementNode::IsWatched() {
  for (Node *n = this; n != nullptr; n = n->AsElementNode()->parent) {
    ElementNode *e = n->AsElementNode();
    if (e->lock != nullptr) {
      e->lock->Lock();
      Bool any = e->listeners->count > 0;
      e->lock->Unlock();
      if (any) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

void ElementNode::ComputeChildPaths(Node *child, NodePaths &paths) {
  // Only a listener at this node or above can receive the record.
  if (IsWatched()) {
    ComputePaths(child, paths);
  }
}

// --- Tree operations ----------------------------------------------------------

void ElementNode::Take(ElementNode *child) {
  // Uses RemoveChild, so a child that moves is first reported as removed from its former parent,
  // even when that is this node. Callers must read sibling links only after this call, since it
  // may change them.
  if (child->parent != nullptr) {
    child->parent->AsElementNode()->RemoveChild(child);
  }
  child->parent = this;
}

// child must be a child of this node. Its own links are cleared last, so that Take sees a node
// without a parent.
void ElementNode::Unlink(ElementNode *child) {
  Node *next = child->nextSibling;
  Node *previous = child->previousSibling;
  if (next != nullptr) {
    next->AsElementNode()->previousSibling = previous;
  } else {
    lastChild = previous;
  }
  if (previous != nullptr) {
    previous->AsElementNode()->nextSibling = next;
  } else {
    firstChild = next;
  }
  child->nextSibling = child->previousSibling = child->parent = nullptr;
}

void ElementNode::LinkLast(Node *child) {
  ElementNode *c = child->AsElementNode();
  Take(c);
  c->previousSibling = lastChild;
  if (lastChild != nullptr) {
    lastChild->AsElementNode()->nextSibling = child;
  } else {
    firstChild = child;
  }
  c->nextSibling = nullptr;
  lastChild = child;
}

Node *ElementNode::AppendChild(Node *child) {
  LinkLast(child);
  NotifyAdd(child, 1);
  return child;
}

// Differs from AppendChild in the event alone.
Node *ElementNode::AttachChild(Node *child) {
  LinkLast(child);
  NotifyAttach(child, 1);
  return child;
}

// reference must be a child of this node, or null to append. With children A and B, moving A
// before B: Take leaves B alone, so previous is null and A becomes firstChild; read before Take,
// previous would have been A itself.
Node *ElementNode::InsertBefore(Node *child, Node *reference) {
  if (reference == nullptr) {
    return AppendChild(child);
  }
  if (child == reference) {
    return child;
  }
  ElementNode *c = child->AsElementNode();
  Take(c);
  ElementNode *r = reference->AsElementNode();
  Node *previous = r->previousSibling;
  if (previous != nullptr) {
    previous->AsElementNode()->nextSibling = child;
  } else {
    firstChild = child;
  }
  c->previousSibling = previous;
  c->nextSibling = reference;
  r->previousSibling = child;
  NotifyAdd(child, 1);
  return child;
}

// The mirror of InsertBefore, except that reference may not be null.
Node *ElementNode::InsertAfter(Node *child, Node *reference) {
  if (child == reference) {
    return child;
  }
  ElementNode *c = child->AsElementNode();
  Take(c);
  ElementNode *r = reference->AsElementNode();
  Node *next = r->nextSibling;
  if (next != nullptr) {
    next->AsElementNode()->previousSibling = child;
  } else {
    lastChild = child;
  }
  c->nextSibling = next;
  c->previousSibling = reference;
  r->nextSibling = child;
  NotifyAdd(child, 1);
  return child;
}

// The paths and the previous sibling are taken first because Unlink clears the links they are
// found by. The child is not deleted; it passes to the caller.
Node *ElementNode::RemoveChild(Node *child) {
  ElementNode *c = child->AsElementNode();
  if (c->parent != this) {
    throw NewIllegalArgumentException("Wrong parent");
  }
  NodePaths paths;
  ComputeChildPaths(child, paths);
  Node *previous = c->previousSibling;
  Unlink(c);
  NotifyRemove(paths, previous, 1);
  return child;
}

Node *ElementNode::DetachChild(Node *child) {
  ElementNode *c = child->AsElementNode();
  if (c->parent != this) {
    throw NewIllegalArgumentException("Wrong parent");
  }
  NodePaths paths;
  ComputeChildPaths(child, paths);
  Node *previous = c->previousSibling;
  Unlink(c);
  NotifyDetach(paths, previous, 1);
  return child;
}

Node *ElementNode::ReplaceChild(Node *newChild, Node *oldChild) {
  ElementNode *o = oldChild->AsElementNode();
  if (o->parent != this) {
    throw NewIllegalArgumentException("Node::ReplaceChild");
  }
  if (newChild == oldChild) {
    return oldChild;
  }
  NodePaths paths;
  ComputeChildPaths(oldChild, paths);
  ElementNode *n = newChild->AsElementNode();
  // newChild may be a sibling of oldChild. With children A, B, C, replacing C by A: Take removes
  // A, then C's previous is B and its next null, which gives B, A with A as lastChild.
  Take(n);
  Node *next = o->nextSibling;
  Node *previous = o->previousSibling;
  n->nextSibling = next;
  n->previousSibling = previous;
  if (next != nullptr) {
    next->AsElementNode()->previousSibling = newChild;
  } else {
    lastChild = newChild;
  }
  if (previous != nullptr) {
    previous->AsElementNode()->nextSibling = newChild;
  } else {
    firstChild = newChild;
  }
  o->nextSibling = o->previousSibling = o->parent = nullptr;
  NotifyReplace(paths, newChild, 1, 1);
  return oldChild;
}

// Makes nodes[first] to nodes[first + count - 1] the whole child list of parentNode, in that
// order. It raises no event and unlinks neither former children nor former parents, so it is for
// building a new tree.
void LinkChildren(Node *parentNode, Node **nodes, int32 first, int32 count) {
  if (count <= 0) {
    return;
  }
  ElementNode *p = parentNode->AsElementNode();
  Node *previous = nullptr;
  for (int32 i = first; i < first + count; i++) {
    ElementNode *e = nodes[i]->AsElementNode();
    e->parent = parentNode;
    e->previousSibling = previous;
    e->nextSibling = nullptr;
    if (previous != nullptr) {
      previous->AsElementNode()->nextSibling = nodes[i];
    } else {
      p->firstChild = nodes[i];
    }
    previous = nodes[i];
  }
  p->lastChild = previous;
}

// --- StringNode ---------------------------------------------------------------

StringNode::StringNode()
    : buffer(new char[kTextStartCapacity]), capacity(kTextStartCapacity), length(0), gap(0) {}

StringNode::~StringNode() {
  delete[] buffer;
}

void StringNode::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "StringNode");
}

Node *StringNode::ShallowCopy() {
  StringNode *copy = new StringNode();
  copy->CopyFrom(this);
  if (length > 0) {
    String text;
    GetValue(text);
    copy->InsertQuietly(0, text.GetChars(), text.GetLength());
  }
  return copy;
}

// The text lies in two parts around a gap: the first from 0 up to gap, the rest at the very end of
// the buffer. The gap is capacity - length bytes wide. With capacity 10, "hello" and gap 2, "he"
// is at 0 and "llo" at 2 + 5 = 7.
void StringNode::WriteValue(IO::Writer *writer) {
  writer->Write(buffer, gap);
  writer->Write(buffer + gap + (capacity - length), length - gap);
}

void StringNode::WriteText(IO::Writer *writer, Bool) {
  String text;
  GetValue(text);
  StringLib::WriteEscaped(writer, text);
}

// Joins the two parts in a new array that out owns, so unlike an ElementNode's value the result
// stays valid when the node changes.
void StringNode::GetValue(String &out) {
  char *text = new char[(size_t)length + 1];
  memcpy(text, buffer, (size_t)gap);
  memcpy(text + gap, buffer + gap + (capacity - length), (size_t)(length - gap));
  text[length] = '\0';
  out.Reset(ADOPT, text, length);
}

EditableString *StringNode::AsEditableString() {
  return this;
}

StringLib::StringBuffer *StringNode::AsStringBuffer() {
  return this;
}

int32 StringNode::Length() {
  return length;
}

// Returns 0 outside the text. An index from gap on skips the gap: in the example at WriteValue,
// index 3 reads buffer[8], an 'l'.
int8 StringNode::CharAt(int32 index) {
  if (index < 0 || index >= length) {
    return 0;
  }
  return (int8)(index < gap ? buffer[index] : buffer[index + (capacity - length)]);
}

int32 StringNode::ClampPosition(int32 position) const {
  return position < 0 ? 0 : position > length ? length : position;
}

// position must be within 0 and length. Only the bytes between the old and the new place move:
// from gap 2 to 4 in "hello" with capacity 10, "ll" goes from 7 to 2. memmove, because with a
// narrow gap the two ranges can overlap.
void StringNode::MoveGap(int32 position) {
  int32 g = capacity - length;
  if (position < gap) {
    memmove(buffer + position + g, buffer + position, (size_t)(gap - position));
  } else if (position > gap) {
    memmove(buffer + gap, buffer + gap + g, (size_t)(position - gap));
  }
  gap = position;
}

// chars must not point into this buffer, which may be shifted or freed before chars is read.
void StringNode::RawInsert(int32 position, const char *chars, int32 count) {
  if (count <= 0) {
    return;
  }
  position = ClampPosition(position);
  if (length + count <= capacity) {
    MoveGap(position);
  } else {
    int32 needed = length + count;
    int32 byFactor = (int32)((float)needed * 1.1f);
    // The larger of 10 spare bytes and a tenth more, so that repeated inserts seldom reallocate:
    // 12 needed gives 22, 200 needed gives 220.
    int32 grown = needed + 10 > byFactor ? needed + 10 : byFactor;
    char *fresh = new char[(size_t)grown];
    // The text before position at the start, the rest at the end.
    int32 g = capacity - length;
    int32 tail = length - position;
    if (position <= gap) {
      memcpy(fresh, buffer, (size_t)position);
      memcpy(fresh + grown - tail, buffer + position, (size_t)(gap - position));
      memcpy(fresh + grown - (length - gap), buffer + gap + g, (size_t)(length - gap));
    } else {
      memcpy(fresh, buffer, (size_t)gap);
      memcpy(fresh + gap, buffer + gap + g, (size_t)(position - gap));
      memcpy(fresh + grown - tail, buffer + position + g, (size_t)tail);
    }
    delete[] buffer;
    buffer = fresh;
    capacity = grown;
    gap = position;
  }
  memcpy(buffer + position, chars, (size_t)count);
  gap = position + count;
  length += count;
}

// Only widens the gap; the capacity stays. Deleting 2 at 1 from "hello" with capacity 10:
// MoveGap(1) puts "ello" at 6, and with length 3 the gap runs up to 8, leaving "h" and "lo".
void StringNode::RawDelete(int32 position, int32 count) {
  position = ClampPosition(position);
  if (count > length - position) {
    count = length - position;
  }
  if (count <= 0) {
    return;
  }
  MoveGap(position);
  length -= count;
}

// Runs before the edit, so the paths describe the tree as it was; they are not computed when
// nobody listens.
void StringNode::PathsBefore(NodePaths &paths) {
  if (IsWatched()) {
    ComputePaths(this, paths);
  }
}

// Raises no event. While the gap is at the end and has room, a character costs one store;
// otherwise RawInsert brings that state about for the next calls.
void StringNode::Append(char c) {
  if (gap == length && length < capacity) {
    buffer[gap++] = c;
    length++;
    return;
  }
  RawInsert(length, &c, 1);
}

void StringNode::InsertQuietly(int32 position, const char *chars, int32 count) {
  RawInsert(position, chars, count);
}

void StringNode::Insert(int32 position, const char *chars, int32 count) {
  NodePaths paths;
  PathsBefore(paths);
  RawInsert(position, chars, count);
  NotifyEdit(paths, position, count, 0);
}

void StringNode::Delete(int32 position, int32 count) {
  NodePaths paths;
  PathsBefore(paths);
  RawDelete(position, count);
  NotifyEdit(paths, position, 0, count);
}

// One event covers both steps, so a listener is not told of the text between them.
void StringNode::Replace(int32 position, const char *chars, int32 count, int32 removed) {
  NodePaths paths;
  PathsBefore(paths);
  if (removed > 0) {
    RawDelete(position, removed);
  }
  RawInsert(position, chars, count);
  NotifyEdit(paths, position, count, removed);
}

void StringNode::SetText(const char *chars, int32 count) {
  NodePaths paths;
  PathsBefore(paths);
  int32 former = length;
  if (former > 0) {
    RawDelete(0, former);
  }
  RawInsert(0, chars, count);
  NotifyEdit(paths, 0, count, former);
}

void StringNode::Clear() {
  NodePaths paths;
  PathsBefore(paths);
  int32 former = length;
  gap = 0;
  length = 0;
  NotifyEdit(paths, 0, 0, former);
}

void StringNode::GetText(String &out) {
  GetValue(out);
}

// --- DocumentImpl -------------------------------------------------------------

void DocumentImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "DocumentImpl");
}

// --- Factories ----------------------------------------------------------------

Node *NewNode(NodeType *type) {
  ElementNode *node = new ElementNode();
  node->Init(type, FALSE);
  return node;
}

ElementNode *NewElement(const char *localName, Bool listenerSupport) {
  ElementNode *node = new ElementNode();
  node->Init(Types().element, listenerSupport);
  node->SetName(nullptr, NodeCopyText(localName));
  return node;
}

ElementNode *NewElement(const char *prefix, const char *localName, NodeType *type) {
  ElementNode *node = new ElementNode();
  node->Init(type, FALSE);
  node->SetName(NodeCopyText(prefix), NodeCopyText(localName));
  return node;
}

StringNode *NewStringNode(NodeType *type) {
  StringNode *node = new StringNode();
  node->Init(type, FALSE);
  return node;
}

StringNode *NewStringNode(NodeType *type, const char *text) {
  StringNode *node = NewStringNode(type);
  node->InsertQuietly(0, text != nullptr ? text : "", StringLib::Length(text));
  return node;
}

StringNode *NewStringNode(NodeType *type, const String &text) {
  StringNode *node = NewStringNode(type);
  node->InsertQuietly(0, text.GetChars(), text.GetLength());
  return node;
}

ElementNode *NewNamedNode(NodeType *type, const char *name) {
  return NewNamedNode(type, String(REFER, name, StringLib::Length(name)));
}

// The name is kept as the node's value, not as its local name: GetValue returns it and
// GetLocalName gives null.
ElementNode *NewNamedNode(NodeType *type, const String &name) {
  ElementNode *node = new ElementNode();
  node->Init(type, FALSE);
  node->SetValue(name.GetChars(), name.GetLength());
  return node;
}

// A new document has a listener list, so a listener added to it can watch the nodes below, which
// IsWatched finds by going up.
DocumentImpl *NewDocument(NodeType *type) {
  DocumentImpl *node = new DocumentImpl();
  node->Init(type, TRUE);
  return node;
}

} // namespace NodeLib
} // namespace ulm
