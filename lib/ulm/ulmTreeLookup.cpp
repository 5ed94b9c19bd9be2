// Tree lookups by tag name. Every walk is a loop over siblings; ResolvePath
// goes down one level per path step.
#include "lib/ulm/ulmTreeLookup.h"

#include <cstring>

#include "lib/ulm/ulmNodeType.h"

namespace ulm {
namespace NodeLib {

using StringLib::String;

// A node that is no ElementNode yields no sibling, so a walk ends there. node must not be null.
static Node *TreeLookupNext(Node *node) {
  ElementNode *e = node->AsElementNode();
  return e == nullptr ? nullptr : e->GetNextSibling();
}

static Node *TreeLookupFirstChild(Node *node) {
  ElementNode *e = node == nullptr ? nullptr : node->AsElementNode();
  return e == nullptr ? nullptr : e->GetFirstChild();
}

Node *FindSibling(Node *start, const String &name) {
  for (Node *n = start; n != nullptr; n = TreeLookupNext(n)) {
    if (NameEquals(n, name)) {
      return n;
    }
  }
  return nullptr;
}

Node *FindChild(Node *parent, const String &name) {
  return FindSibling(TreeLookupFirstChild(parent), name);
}

Node *FindNextSibling(Node *node, const String &name) {
  return node == nullptr ? nullptr : FindSibling(TreeLookupNext(node), name);
}

Node *ReplaceOrAppendChild(ElementNode *parent, Node *child) {
  const char *tag = child->GetType()->GetTagName(child);
  String name(StringLib::REFER, tag, StringLib::Length(tag));
  // Looked up before child is linked in, otherwise the search could find child itself. Later
  // children of the same name stay.
  Node *existing = FindChild(parent, name);
  if (existing != nullptr) {
    parent->ReplaceChild(child, existing);
  } else {
    parent->AppendChild(child);
  }
  return existing;
}

void GetChildText(Node *parent, const char *name, String &out) {
  Node *child = FindChild(parent, String(StringLib::REFER, name, StringLib::Length(name)));
  if (child == nullptr) {
    throw NewRuntimeException("Tag not found");
  }
  Node *text = TreeLookupFirstChild(child);
  if (text == nullptr) {
    throw NewRuntimeException("Missing child");
  }
  text->GetValue(out);
  if (out.IsEmpty()) {
    throw NewRuntimeException("No text node value");
  }
}

void SetChildText(ElementNode *parent, const char *name, const String &text) {
  if (text.IsEmpty()) {
    return;
  }
  Node *textNode = NewNamedNode(Types().staticTextNode, text);
  Node *child = FindChild(parent, String(StringLib::REFER, name, StringLib::Length(name)));
  if (child != nullptr) {
    ElementNode *c = child->AsElementNode();
    Node *first = c->GetFirstChild();
    if (first != nullptr) {
      c->ReplaceChild(textNode, first);
      // The replaced node is detached but still has to be released, and here no caller receives
      // it, unlike in ReplaceOrAppendChild. Children after the first stay.
      first->Release();
    } else {
      c->AppendChild(textNode);
    }
    return;
  }
  ElementNode *element = NewElement(name, TRUE);
  element->AppendChild(textNode);
  parent->AppendChild(element);
}

Node *FindChildByKey(Node *parent, const String &name, const String &keyText) {
  static const String kKey(StringLib::REFER, "key", 3);
  for (Node *n = FindChild(parent, name); n != nullptr; n = FindNextSibling(n, name)) {
    // A node without "key" is passed over here, since GetChildText would raise "Tag not found" for
    // it. An empty "key" still raises and ends the search, so an empty keyText matches nothing.
    if (FindChild(n, kKey) == nullptr) {
      continue;
    }
    String text;
    GetChildText(n, "key", text);
    if (text.GetLength() == keyText.GetLength() &&
        memcmp(text.GetChars(), keyText.GetChars(), (size_t)text.GetLength()) == 0) {
      return n;
    }
  }
  return nullptr;
}

Bool FindAttributeByPrefix(Node *node, const char *prefix, String &name, String &value) {
  StringLib::_StringMapIterator *it = nullptr;
  if (!node->GetAttributes(it)) {
    return FALSE;
  }
  int32 prefixLength = StringLib::Length(prefix);
  Bool found = FALSE;
  String key;
  const char *attributeValue = nullptr;
  while (it->Next(key, &attributeValue)) {
    if (key.RegionMatches(0, prefix, prefixLength)) {
      // Copies, because the iterator is deleted before the return.
      name.Assign(StringLib::COPY, key);
      value.Assign(StringLib::COPY, attributeValue, StringLib::Length(attributeValue));
      found = TRUE;
      break;
    }
  }
  Delete(it);
  return found;
}

// Each call handles one step: SplitPath cuts path into name, index and rest, and a non-empty rest
// goes to the next call with the node found as its start. The outputs are written on FALSE too, so
// they mean nothing without the result.
Bool ResolvePath(Node *start, const String &path, Bool allowNew, Node *&found, Node *&parent) {
  String name;
  String rest;
  int32 index = 0;
  StringLib::SplitPath(path, name, index, rest);
  parent = start;
  found = nullptr;
  if (name.IsEmpty()) {
    return FALSE;
  }
  found = FindChild(start, name);
  if (found == nullptr) {
    // Without a first node of that name, index 0 is the one place that can be made: "x" may be
    // new, "x[1]" and "x/y" may not.
    return allowNew && index == 0 && rest.IsEmpty();
  }
  if (index > 0) {
    int32 steps = 0;
    while (steps < index) {
      Node *sibling = TreeLookupNext(found);
      // found moves before the test, so after a miss it is the node a new sibling would go before.
      // For the children b, b, c and "b[2]", steps reaches 1, found is c, and 1 == 2 - 1 allows a
      // new node; "b[3]" also stops at 1 but needs 2, so it gives FALSE.
      found = sibling;
      if (sibling == nullptr || !NameEquals(sibling, name)) {
        break;
      }
      steps++;
    }
    if (steps < index) {
      return allowNew && steps == index - 1 && rest.IsEmpty();
    }
  }
  if (!rest.IsEmpty()) {
    Node *from = found;
    return ResolvePath(from, rest, allowNew, found, parent);
  }
  return TRUE;
}

} // namespace NodeLib
} // namespace ulm
