// Looking things up in a node tree used as a small configuration store: child
// elements by tag name, the text a named child holds, children by the text of
// their "key" child, attributes by a name prefix, and paths of tag names with
// indices ("a/b[1]/c", the form of StringLib::SplitPath). Tag names are those
// the node's type gives (NodeType::GetTagName), so text nodes, comments and
// other nameless nodes are never matched.
//
// The lookups never change the tree; SetChildText and ReplaceOrAppendChild
// change it through the tree operations, with their events. Callers serialise
// access to the tree.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace NodeLib {

// The first node from start itself through its following siblings whose tag
// name is name (same length and bytes); null when none, or start is null.
Node *FindSibling(Node *start, const StringLib::String &name);
// FindSibling from parent's first child.
Node *FindChild(Node *parent, const StringLib::String &name);
// FindSibling from node's next sibling.
Node *FindNextSibling(Node *node, const StringLib::String &name);

// Puts child in the place of parent's first child of the same tag name, or
// appends it. Returns the child it replaced, now detached and the caller's, or
// null.
Node *ReplaceOrAppendChild(ElementNode *parent, Node *child);

// out receives the value of the first child of parent's child named name (a
// text node's characters as an owned copy, a named node's value as a borrowed
// reference). Raises RuntimeException "Tag not found" without such a child,
// "Missing child" when it is empty and "No text node value" when the text is.
void GetChildText(Node *parent, const char *name, StringLib::String &out);
// Makes text the only content that matters of parent's child named name: the
// child's first child is replaced by a "StaticTextNode" holding text (written
// verbatim), or one is appended; without such a child a new element (with
// listener support) holding it is appended. An empty text changes nothing.
void SetChildText(ElementNode *parent, const char *name, const StringLib::String &text);
// The first child named name whose child "key" holds keyText; null when none.
// A "key" child without text raises as GetChildText does.
Node *FindChildByKey(Node *parent, const StringLib::String &name, const StringLib::String &keyText);
// TRUE with owned copies of the name and value of the first attribute, in the
// attribute map's order, whose name begins with prefix; FALSE (outputs
// untouched) when none does.
Bool FindAttributeByPrefix(Node *node, const char *prefix, StringLib::String &name,
                           StringLib::String &value);

// Walks path from start. TRUE when it names a node: found is that node and
// parent its parent. With allowNew also TRUE when only the last step is missing
// and could be made: found is then the node before which it would go (null at
// the end of the children) and parent the node that would hold it. An index
// counts only the run of same-named siblings that begins at the first node of
// that name. An empty path (or one made only of "/") gives FALSE. A "[" without
// "]" raises as SplitPath does.
Bool ResolvePath(Node *start, const StringLib::String &path, Bool allowNew, Node *&found,
                 Node *&parent);

} // namespace NodeLib
} // namespace ulm
