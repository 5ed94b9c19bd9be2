// The eleven node types, the XML text of each kind, and the path texts of change
// records. A tree is written by one loop (NodeWriteTree) that asks each node's
// type for the part before its children and the part after them; a tree is
// never written by recursion, whatever its depth.
#include "lib/ulm/ulmNodeType.h"

#include <cstring>
#include <memory>
#include <vector>

#include "lib/ulm/ulmLog.h"

namespace ulm {
namespace NodeLib {

using StringLib::ADOPT;
using StringLib::REFER;
using StringLib::String;

static void NodeTypeWriteText(IO::Writer *writer, const char *text) {
  writer->Write(text, (int32)strlen(text));
}

static void NodeTypeLineFeed(IO::Writer *writer, Bool indent) {
  if (indent) {
    writer->Write("\n", 1);
  }
}

// Writes top and everything below it in document order.
static void NodeWriteTree(IO::Writer *writer, Node *top, Bool indent) {
  Node *node = top;
  for (;;) {
    // FALSE means the node is already written whole. Its children are then passed over, which
    // keeps the child of a character reference out of the output.
    Bool open = node->GetType()->WriteStart(writer, node, indent);
    Node *first = node->AsElementNode()->GetFirstChild();
    if (open && first != nullptr) {
      node = first;
      continue;
    }
    // An open node without children, such as an empty document, gets its end here, because the
    // climb below ends only parents.
    if (open) {
      node->GetType()->WriteEnd(writer, node, indent);
    }
    // Climbing from a last child ends each parent on the way: for a text in b in a, first b's end
    // is written, then a's. Testing for top first keeps the walk from going on to top's siblings
    // or ending its parent.
    while (node != top && node->AsElementNode()->GetNextSibling() == nullptr) {
      node = node->AsElementNode()->GetParent();
      node->GetType()->WriteEnd(writer, node, indent);
    }
    if (node == top) {
      return;
    }
    node = node->AsElementNode()->GetNextSibling();
  }
}

// --- NodeType -------------------------------------------------------------------

Bool NodeType::WriteStart(IO::Writer *writer, Node *node, Bool indent) {
  // A type whose Write calls NodeWriteTree must override WriteStart as well, as ElementType and
  // DocumentType do; with this default the two would call each other without end.
  Write(writer, node, indent);
  return FALSE;
}

void NodeType::WriteEnd(IO::Writer *, Node *, Bool) {}

// --- SimpleNodeType -------------------------------------------------------------

SimpleNodeType::SimpleNodeType(const char *typeName)
    : name(REFER, typeName, (int32)strlen(typeName)) {}

void SimpleNodeType::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "SimpleNodeType");
}

const String &SimpleNodeType::GetName() {
  return name;
}

Bool SimpleNodeType::WritesTypeAttribute() {
  return FALSE;
}

const char *SimpleNodeType::GetTagName(Node *node) {
  return node->GetLocalName();
}

void SimpleNodeType::Write(IO::Writer *writer, Node *node, Bool indent) {
  node->WriteText(writer, indent);
}

Bool SimpleNodeType::AppendPath(PathWriters &pair, Node *node) {
  // The steps from the top of the tree down: a "/" goes before a step when
  // the node above gave one.
  std::vector<Node *> chain;
  // chain[0] is the node itself and the last entry the top of the tree, so the loop below runs
  // backwards. Its condition tests i before lowering it, which lets the unsigned index reach 0
  // without wrapping.
  for (Node *n = node; n != nullptr; n = n->AsElementNode()->GetParent()) {
    chain.push_back(n);
  }
  Bool above = FALSE;
  for (size_t i = chain.size(); i-- > 0;) {
    Node *n = chain[i];
    if (above) {
      pair.path->Write("/", 1);
      // The second path gets a slash only once it holds text, so that leading steps left out of it
      // leave no slash in front.
      if (pair.altPath->GetLength() > 0) {
        pair.altPath->Write("/", 1);
      }
    }
    // AppendPathStep belongs to SimpleNodeType, not to NodeType; a node of any other type counts
    // as giving no step. A node without a step between a and b still yields "a/b": the slash after
    // a is written before that node is asked, and none is added before b.
    SimpleNodeType *type = dynamic_cast<SimpleNodeType *>(n->GetType());
    above = type != nullptr && type->AppendPathStep(pair, n);
  }
  return above;
}

Bool SimpleNodeType::AppendPathStep(PathWriters &pair, Node *node) {
  const char *tag = GetTagName(node);
  if (tag == nullptr) {
    return FALSE;
  }
  String tagName(REFER, tag, (int32)strlen(tag));
  // Asked before the step is written, so an override sees the second path as the nodes above left
  // it.
  Bool omit = OmitFromAltPath(pair.altPath, node);
  int32 count = 0;
  ElementNode *e = node->AsElementNode();
  // Counts only the unbroken run of same-named siblings directly before the node. Siblings a, a,
  // b, a give the steps "a[0]", "a[1]", "b" and "a": numbers start at 0, and the last a stands
  // apart from the run.
  for (Node *s = e->GetPreviousSibling(); s != nullptr && NameEquals(s, tagName);
       s = s->AsElementNode()->GetPreviousSibling()) {
    count++;
  }
  Node *next = e->GetNextSibling();
  String step;
  // The look at the next sibling is what gives the first of a run its "[0]", since its own count
  // is 0.
  if (count > 0 || (next != nullptr && NameEquals(next, tagName))) {
    String number;
    StringLib::FormatInt(count, number);
    StringLib::Concat(step, tagName, "[");
    StringLib::Concat(step, step, number);
    StringLib::Concat(step, step, "]");
  } else {
    step.Assign(REFER, tagName);
  }
  pair.path->Write(step.GetChars(), step.GetLength());
  if (!omit) {
    pair.altPath->Write(step.GetChars(), step.GetLength());
  }
  return TRUE;
}

Bool SimpleNodeType::OmitFromAltPath(IO::Writer *, Node *) {
  return FALSE;
}

Node *SimpleNodeType::NewNode() {
  // The qualifier is needed: a plain NewNode would find this member, which takes no argument, and
  // hide the namespace's function.
  return NodeLib::NewNode(this);
}

Node *SimpleNodeType::NewTextNode(const String &text) {
  return NewStringNode(this, text);
}

// --- The kinds ------------------------------------------------------------------

// prefix, ":" and the tag; the colon alone stands for a name that is nothing
// else (":"), so that every written name reads back as a name.
static void ElementTypeWriteName(IO::Writer *writer, const char *prefix, const char *tag) {
  Bool hasPrefix = prefix != nullptr && prefix[0] != '\0';
  // Prefix "x" with tag "a" gives "x:a", and an empty prefix gives "a". With an empty tag, an
  // empty prefix gives ":" but a null prefix gives nothing.
  if (hasPrefix || (prefix != nullptr && tag[0] == '\0')) {
    if (hasPrefix) {
      NodeTypeWriteText(writer, prefix);
    }
    writer->Write(":", 1);
  }
  NodeTypeWriteText(writer, tag);
}

void ElementType::Write(IO::Writer *writer, Node *node, Bool indent) {
  NodeWriteTree(writer, node, indent);
}

Bool ElementType::WriteStart(IO::Writer *writer, Node *node, Bool indent) {
  const char *tag = GetTagName(node);
  if (tag == nullptr) {
    return TRUE; // a wrapper without markup: only its children
  }
  // The number passed with each literal is its length counted by hand, so a changed text needs a
  // changed number.
  writer->Write("<", 1);
  ElementTypeWriteName(writer, node->GetPrefix(), tag);
  if (WritesTypeAttribute()) {
    writer->Write(" xsi:type=\"", 11);
    writer->Write(GetName().GetChars(), GetName().GetLength());
    writer->Write("\"", 1);
  }
  WriteAttributes(writer, node);
  // Answering FALSE keeps the walk from calling WriteEnd, which would add an end tag to an element
  // already closed by "/>".
  if (node->AsElementNode()->GetFirstChild() == nullptr) {
    writer->Write("/>", 2);
    return FALSE;
  }
  // The line feed goes before the ">", inside the tag, where a parser ignores it; after the ">" it
  // would become part of the element's content.
  NodeTypeLineFeed(writer, indent);
  writer->Write(">", 1);
  return TRUE;
}

void ElementType::WriteEnd(IO::Writer *writer, Node *node, Bool indent) {
  const char *tag = GetTagName(node);
  // Must be the same test as in WriteStart, so that each start tag left open gets its end tag and
  // a wrapper gets neither.
  if (tag == nullptr) {
    return;
  }
  writer->Write("</", 2);
  ElementTypeWriteName(writer, node->GetPrefix(), tag);
  NodeTypeLineFeed(writer, indent);
  writer->Write(">", 1);
}

void CDataType::Write(IO::Writer *writer, Node *node, Bool) {
  writer->Write("<![CDATA[", 9);
  node->WriteValue(writer);
  writer->Write("]]>", 3);
}

void CharRefType::Write(IO::Writer *writer, Node *node, Bool indent) {
  // The digits carry no mark of their own: 41 with the hexadecimal flag is written "&#x41;", 65
  // without it "&#65;". Both stand for "A".
  if (node->AsElementNode()->IsHexReference()) {
    writer->Write("&#x", 3);
  } else {
    writer->Write("&#", 2);
  }
  node->WriteText(writer, indent);
  writer->Write(";", 1);
}

void CommentType::Write(IO::Writer *writer, Node *node, Bool indent) {
  writer->Write("<!--", 4);
  // Unlike the line feeds in tags, these two become part of the comment's text when the output is
  // parsed again.
  NodeTypeLineFeed(writer, indent);
  node->WriteValue(writer);
  NodeTypeLineFeed(writer, indent);
  writer->Write("-->", 3);
}

void DeclarationType::Write(IO::Writer *writer, Node *node, Bool indent) {
  // The children are known by position alone: root name, public id, system id. Each lookup allows
  // for a missing predecessor, and a missing id is treated like an empty one.
  Node *root = node->AsElementNode()->GetFirstChild();
  Node *publicNode = root != nullptr ? root->AsElementNode()->GetNextSibling() : nullptr;
  Node *systemNode = publicNode != nullptr ? publicNode->AsElementNode()->GetNextSibling()
                                           : nullptr;
  String publicId, systemId;
  if (publicNode != nullptr) {
    publicNode->GetValue(publicId);
  }
  if (systemNode != nullptr) {
    systemNode->GetValue(systemId);
  }
  writer->Write("<!DOCTYPE ", 10);
  if (root != nullptr) {
    root->WriteText(writer, indent);
  }
  if (!publicId.IsEmpty()) {
    writer->Write(" PUBLIC", 7);
    NodeTypeLineFeed(writer, indent);
    // Without indent no line feed is written, and these blanks alone part the keyword and the two
    // identifiers.
    writer->Write("    ", 4);
    WriteQuoted(writer, publicId);
    NodeTypeLineFeed(writer, indent);
    writer->Write("    ", 4);
    WriteQuoted(writer, systemId);
  } else {
    writer->Write(" SYSTEM ", 8);
    WriteQuoted(writer, systemId);
  }
  NodeTypeLineFeed(writer, indent);
  writer->Write(">", 1);
}

void DocumentType::Write(IO::Writer *writer, Node *node, Bool indent) {
  NodeWriteTree(writer, node, indent);
}

Bool DocumentType::WriteStart(IO::Writer *, Node *, Bool) {
  // A document has no markup of its own: this only sends the walk to the children, and the
  // inherited WriteEnd adds nothing after them.
  return TRUE;
}

void EntityRefType::Write(IO::Writer *writer, Node *node, Bool indent) {
  writer->Write("&", 1);
  node->WriteText(writer, indent);
  writer->Write(";", 1);
}

void ProcessingInstType::Write(IO::Writer *writer, Node *node, Bool indent) {
  writer->Write("<?", 2);
  node->WriteText(writer, indent);
  WriteAttributes(writer, node);
  writer->Write(" ?>", 3);
}

// --- The eleven types -----------------------------------------------------------

namespace {

// Owns the type objects that nodes merely point to, so no node may be written once the holder is
// destroyed. A type added to NodeTypes has to be added both to the constructor and to the
// destructor's list.
struct NodeTypeHolder {
  NodeTypes types;
  NodeTypeHolder() {
    types.cdataNode = new CDataType("CDataNode");
    types.charRefNode = new CharRefType("CharRefNode");
    types.commentNode = new CommentType("CommentNode");
    types.declaration = new DeclarationType("Declaration");
    types.document = new DocumentType("Document");
    types.element = new ElementType("Element");
    types.external = new SimpleNodeType("External");
    types.entityRefNode = new EntityRefType("EntityRefNode");
    types.processingInstruction = new ProcessingInstType("ProcessingInstruction");
    types.staticTextNode = new SimpleNodeType("StaticTextNode");
    types.textNode = new SimpleNodeType("TextNode");
  }
  ~NodeTypeHolder() {
    NodeType *all[] = {types.cdataNode,      types.charRefNode,   types.commentNode,
                       types.declaration,    types.document,      types.element,
                       types.external,       types.entityRefNode, types.processingInstruction,
                       types.staticTextNode, types.textNode};
    for (NodeType *t : all) {
      delete t;
    }
  }
  NodeTypeHolder(const NodeTypeHolder &) = delete;
  NodeTypeHolder &operator=(const NodeTypeHolder &) = delete;
};

// Made before main (or on an earlier first use), so that every thread finds
// them made.
[[maybe_unused]] const NodeTypes &nodeTypesBeforeMain = Types();

} // namespace

const NodeTypes &Types() {
  // A function's static is made by the first call, under the language's own guard against two
  // threads making it at once. Static initialisers in other source files can therefore call Types
  // before this file's own have run.
  static NodeTypeHolder holder;
  return holder.types;
}

// --- Writing --------------------------------------------------------------------

void WriteNode(IO::Writer *writer, Node *node, Bool indent) {
  node->GetType()->Write(writer, node, indent);
}

void WriteChildren(IO::Writer *writer, Node *node, Bool indent) {
  for (Node *c = node->AsElementNode()->GetFirstChild(); c != nullptr;
       c = c->AsElementNode()->GetNextSibling()) {
    // Each child is the top of a walk of its own, which ends at that child and does not run on to
    // its siblings; this loop moves between them.
    WriteNode(writer, c, indent);
  }
}

void WriteAttributes(IO::Writer *writer, Node *node) {
  StringLib::_StringMapIterator *it = nullptr;
  if (!node->GetAttributes(it)) {
    return;
  }
  // Frees the iterator on every way out, also when a Write below throws.
  std::unique_ptr<StringLib::_StringMapIterator> owner(it);
  String name;
  const char *value = nullptr;
  while (it->Next(name, &value)) {
    writer->Write(" ", 1);
    writer->Write(name.GetChars(), name.GetLength());
    writer->Write("=", 1);
    WriteQuoted(writer, String(REFER, value, (int32)strlen(value)));
  }
}

void WriteQuoted(IO::Writer *writer, const String &value) {
  // A value such as say "hi" goes between single quotes, and it's between double quotes; the value
  // itself is not changed.
  const char *quote = value.IndexOf('"') >= 0 ? "'" : "\"";
  writer->Write(quote, 1);
  writer->Write(value.GetChars(), value.GetLength());
  writer->Write(quote, 1);
}

void PrintNode(Node *node) {
  IO::Writer *out = IO::StandardOutput();
  WriteNode(out, node, TRUE);
  out->Write("\n", 1);
  out->Flush();
}

void ToXmlString(Node *node, String &out) {
  std::unique_ptr<IO::StringWriter> writer(IO::NewStringWriter(32));
  try {
    WriteNode(writer.get(), node, FALSE);
    writer->GetString(ADOPT, out);
  } catch (IO::IOException *thrown) {
    // What was written before the exception is dropped, and out gets only the message. It is
    // copied because e ends with this block. Exceptions of other types pass through to the caller.
    Caught<IO::IOException> e(thrown);
    out.Assign(StringLib::COPY, e->GetMessage(), e->GetMessageLength());
  }
}

void TraceNode(Node *node) {
  SystemEventLib::Logger *logger = SystemEventLib::GetLogger();
  // Checked before anything is written, so a tree is not walked when the entry would not be
  // logged.
  if (logger == nullptr || logger->GetLevel() < SystemEventLib::LEVEL_INFO) {
    return;
  }
  SystemEventLib::LogEntry entry(logger, SystemEventLib::LEVEL_INFO);
  logger->Write("\n", 1);
  // The logger is itself a writer, so the XML goes straight into the open entry without a string
  // in between; the entry has to be opened before the first Write and ended after the last.
  WriteNode(logger, node, FALSE);
  logger->Write("\n", 1);
  entry.End();
}

// --- Paths ----------------------------------------------------------------------

namespace {

// This thread's two path writers, made on first use, freed with the thread.
struct NodePathWriters {
  std::unique_ptr<IO::StringWriter> path{IO::NewStringWriter(30)};
  std::unique_ptr<IO::StringWriter> altPath{IO::NewStringWriter(30)};
};

// One pair for each thread, reused from call to call, so path building needs no lock.
thread_local std::unique_ptr<NodePathWriters> nodePathWriters;

} // namespace

void ComputePaths(Node *node, NodePaths &out) {
  if (!nodePathWriters) {
    nodePathWriters.reset(new NodePathWriters());
  }
  PathWriters pair = {nodePathWriters->path.get(), nodePathWriters->altPath.get()};
  // Both must start empty: AppendPath goes by the second writer's length to decide on a slash, and
  // text left from an earlier call would also end up in this path.
  pair.path->Reset();
  pair.altPath->Reset();
  if (node->GetType()->GetTagName(node) != nullptr) {
    node->GetType()->AppendPath(pair, node);
  } else {
    // Only one level is climbed here, as AppendPath itself passes over ancestors without a tag. A
    // tagless node under b under a gets "a/b"; one without a parent gets two empty paths.
    Node *parent = node->AsElementNode()->GetParent();
    if (parent != nullptr) {
      parent->GetType()->AppendPath(pair, parent);
    }
  }
  pair.path->GetString(ADOPT, out.path);
  pair.altPath->GetString(ADOPT, out.altPath);
}

Bool NameEquals(Node *node, const String &name) {
  const char *tag = node->GetType()->GetTagName(node);
  if (tag == nullptr) {
    return FALSE;
  }
  size_t n = strlen(tag);
  // Lengths are compared first, so "ab" does not match "abc" and memcmp stays within both texts.
  // An element's prefix plays no part: x:a and y:a count as the same name.
  return n == (size_t)name.GetLength() && memcmp(tag, name.GetChars(), n) == 0;
}

} // namespace NodeLib
} // namespace ulm
