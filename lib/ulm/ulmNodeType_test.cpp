/*
 * Checks how nodes turn into text and how node types describe themselves. Table-driven tests build
 * small trees, by hand or by parsing, and compare the XML written plainly, with indentation and
 * into a string. Others look at the separate pieces handed to a writer, the paths computed for
 * nodes of a parsed configuration, and the trace sent to the logger. Nodes are handed to a Tree,
 * and an expected value in a table is the exact output, line breaks included.
 */
#include "lib/ulm/ulmNodeType.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmXmlTestInt.h"

namespace {

using ulm::NodeLib::ElementNode;
using ulm::NodeLib::Node;
using ulm::NodeLib::Types;
using ulm::StringLib::COPY;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::Tree;
using ulmtest::XmlText;

String Text(const char *s) {
  return String(REFER, s, (int32)strlen(s));
}

void SetAttribute(Node *node, const char *name, const char *value) {
  String v(COPY, value, (int32)strlen(value));
  node->SetAttribute(Text(name), v);
}

ElementNode *Element(const char *name) {
  return ulm::NodeLib::NewElement(name, FALSE);
}

// Each kind of node as XML, with the indent flag off and on.
TEST(UlmNodeType, WritesEachKindAsXml) {
  // The node is made by a function, so it comes into being only when the loop reaches its case and
  // passes straight to a Tree.
  struct Case {
    const char *what;
    std::function<Node *()> make;
    const char *plain;
    const char *indented;
  };
  const Case cases[] = {
      {"empty element", [] { return Element("a"); }, "<a/>", "<a/>"},
      {"attribute",
       [] {
         // An attribute alone adds no line break under indentation; in this table elements get
         // theirs from having children.
         Node *a = Element("a");
         SetAttribute(a, "x", "1");
         return a;
       },
       "<a x=\"1\"/>", "<a x=\"1\"/>"},
      {"one child",
       [] {
         // With indentation the line break goes inside the tags, just before each closing bracket,
         // so no white space is added between the nodes as text.
         ElementNode *a = Element("a");
         a->AppendChild(Element("b"));
         return a;
       },
       "<a><b/></a>", "<a\n><b/></a\n>"},
      {"prefix",
       [] {
         ElementNode *a = ulm::NodeLib::NewElement("p", "a", Types().element);
         a->AppendChild(Element("b"));
         return a;
       },
       "<p:a><b/></p:a>", "<p:a\n><b/></p:a\n>"},
      {"no local name: only the children",
       [] {
         // A null name gives an element that writes no tags of its own, and it adds no line breaks
         // when indented either.
         ElementNode *w = ulm::NodeLib::NewElement(nullptr, FALSE);
         w->AppendChild(Element("b"));
         w->AppendChild(Element("c"));
         return w;
       },
       "<b/><c/>", "<b/><c/>"},
      {"value with a double quote",
       [] {
         // The value holds double quotes, so it is written between apostrophes and its quotes need
         // no escaping.
         Node *a = Element("a");
         SetAttribute(a, "x", "say \"hi\"");
         return a;
       },
       "<a x='say \"hi\"'/>", "<a x='say \"hi\"'/>"},
      {"value with apostrophes",
       [] {
         // An apostrophe alone keeps the usual double quotes, again with nothing escaped.
         Node *a = Element("a");
         SetAttribute(a, "x", "it's");
         return a;
       },
       "<a x=\"it's\"/>", "<a x=\"it's\"/>"},
      {"text node", [] { return ulm::NodeLib::NewStringNode(Types().textNode, "<&\x01'\"\t\n>"); },
       "&lt;&amp;%01&apos;&quot;\t\n&gt;", "&lt;&amp;%01&apos;&quot;\t\n&gt;"},
      {"named text node", [] { return ulm::NodeLib::NewNamedNode(Types().textNode, "<&\x01"); },
       "<&\x01", "<&\x01"},
      {"comment", [] { return ulm::NodeLib::NewStringNode(Types().commentNode, "hello"); },
       "<!--hello-->", "<!--\nhello\n-->"},
      {"CDATA", [] { return ulm::NodeLib::NewStringNode(Types().cdataNode, "a<b"); },
       "<![CDATA[a<b]]>", "<![CDATA[a<b]]>"},
      {"character reference",
       [] {
         // The reference is written from its name alone: the child text "z" must not show up in
         // the output.
         ElementNode *r = ulm::NodeLib::NewNamedNode(Types().charRefNode, "65");
         r->AppendChild(ulm::NodeLib::NewNamedNode(Types().staticTextNode, "z"));
         return r;
       },
       "&#65;", "&#65;"},
      {"hexadecimal character reference",
       [] {
         // The flag only adds the "x" after "&#"; the digits "3C" are written as they were given.
         ElementNode *r = ulm::NodeLib::NewNamedNode(Types().charRefNode, "3C");
         r->SetHexReference(TRUE);
         return r;
       },
       "&#x3C;", "&#x3C;"},
      {"entity reference", [] { return ulm::NodeLib::NewNamedNode(Types().entityRefNode, "amp"); },
       "&amp;", "&amp;"},
      {"XML declaration",
       [] {
         Node *pi = ulm::NodeLib::NewNamedNode(Types().processingInstruction, "xml");
         SetAttribute(pi, "version", "1.0");
         return pi;
       },
       "<?xml version=\"1.0\" ?>", "<?xml version=\"1.0\" ?>"},
      {"document type, system id",
       [] {
         // The declaration comes from parsing, and it is unlinked before l goes out of scope so
         // that the returned node no longer hangs in the loaded tree. The apostrophes of the
         // source come back as double quotes.
         ulmtest::Loaded l = ulmtest::LoadText("<!DOCTYPE a SYSTEM 'a.dtd'><a/>");
         Node *d = l.tree.document->AsElementNode()->GetFirstChild();
         l.tree.document->AsElementNode()->RemoveChild(d);
         return d;
       },
       "<!DOCTYPE a SYSTEM \"a.dtd\">", "<!DOCTYPE a SYSTEM \"a.dtd\"\n>"},
      {"document type, public id",
       [] {
         // Same steps as for the system id. Here the plain form keeps the four blanks before each
         // id, and indentation only puts a line break in front of them.
         ulmtest::Loaded l = ulmtest::LoadText("<!DOCTYPE a PUBLIC '-//p' 's.dtd'><a/>");
         Node *d = l.tree.document->AsElementNode()->GetFirstChild();
         l.tree.document->AsElementNode()->RemoveChild(d);
         return d;
       },
       "<!DOCTYPE a PUBLIC    \"-//p\"    \"s.dtd\">",
       "<!DOCTYPE a PUBLIC\n    \"-//p\"\n    \"s.dtd\"\n>"},
      {"document",
       [] {
         // A document has no markup of its own, so the result is that of its single child.
         ulm::NodeLib::DocumentImpl *d = ulm::NodeLib::NewDocument(Types().document);
         d->AppendChild(Element("a"));
         return d;
       },
       "<a/>", "<a/>"},
  };
  // Each tree is written three times, which also shows that writing leaves it unchanged. The
  // string variant must match the form without indentation.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.make());
    EXPECT_EQ(XmlText(t.document, false), c.plain);
    EXPECT_EQ(XmlText(t.document, true), c.indented);
    String s;
    ulm::NodeLib::ToXmlString(t.document, s);
    EXPECT_EQ(std::string(s.GetChars(), s.GetLength()), c.plain);
  }
}

// Pins down how the output is split into calls: names, quotes, the equals sign and values each
// arrive by themselves. Joined, the thirteen pieces read <a x="1">t</a>.
TEST(UlmNodeType, WritesOnePieceAtATime) {
  Tree t(Element("a"));
  SetAttribute(t.document, "x", "1");
  t.document->AsElementNode()->AppendChild(ulm::NodeLib::NewStringNode(Types().textNode, "t"));
  ulmtest::RecordingWriter w;
  ulm::NodeLib::WriteNode(&w, t.document, FALSE);
  const std::vector<std::string> pieces = {"<",  "a", " ", "x",  "=", "\"", "1",
                                           "\"", ">", "t", "</", "a", ">"};
  EXPECT_EQ(w.calls, pieces);
}

// The steps of a path, and the paths of a small configuration.
TEST(UlmNodeType, ComputesPathSteps) {
  ulmtest::Loaded l = ulmtest::LoadText("<config><vm/><vm/><vm/><x><vm/></x><y><vm/><z/><vm/></y>"
                                        "<list><vm/><vm><name>n</name></vm></list></config>");
  ASSERT_EQ(l.raised, "");
  struct Case {
    const char *walk; // child indexes from the document
    const char *path;
  };
  // An index appears only where a neighbour has the same name. The three vm in a row get [0] to
  // [2], while the two vm under y, kept apart by z, both come out as config/y/vm.
  const Case cases[] = {
      {"0", "config"},
      {"00", "config/vm[0]"},
      {"01", "config/vm[1]"},
      {"02", "config/vm[2]"},
      {"030", "config/x/vm"},
      {"040", "config/y/vm"},
      {"042", "config/y/vm"},
      {"0510", "config/list/vm[1]/name"},
      {"05100", "config/list/vm[1]/name"}, // a text node takes its element's path
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.walk);
    Node *n = l.tree.document;
    // Each digit goes to the first child and then that many siblings on, so an index is limited to
    // 0 to 9. "0510" means config, its sixth child list, the second vm there, then name.
    for (const char *p = c.walk; *p != '\0'; p++) {
      n = n->AsElementNode()->GetFirstChild();
      for (int i = *p - '0'; i > 0; i--) {
        n = n->AsElementNode()->GetNextSibling();
      }
    }
    ulm::NodeLib::NodePaths paths;
    ulm::NodeLib::ComputePaths(n, paths);
    EXPECT_EQ(std::string(paths.path.GetChars(), paths.path.GetLength()), c.path);
    // For these plain nodes the alternative path equals the main one.
    EXPECT_EQ(std::string(paths.altPath.GetChars(), paths.altPath.GetLength()), c.path);
  }
}

TEST(UlmNodeType, TracesANodeAtInfoLevel) {
  auto *w = new ulmtest::RecordingWriter;
  ulm::SystemEventLib::Logger *log = ulm::SystemEventLib::NewLogger(w);
  ulm::SystemEventLib::SetLogger(log);
  Tree t(Element("a"));
  t.document->AsElementNode()->AppendChild(Element("b"));
  ulm::NodeLib::TraceNode(t.document);
  std::string text = w->Text();
  // The trace holds the form without indentation, on a line of its own after the log prefix and
  // followed by an empty line.
  EXPECT_NE(text.find("info] \n<a><b/></a>\n\n"), std::string::npos) << text;

  // Forgets the first trace, so that the check below sees only what the second call writes.
  w->calls.clear();
  log->SetLevel(String(REFER, "warning", 7));
  ulm::NodeLib::TraceNode(t.document);
  EXPECT_TRUE(w->calls.empty());
  // The logger is taken out of use before it is released, so later logging cannot reach it.
  ulm::SystemEventLib::SetLogger(nullptr);
  log->Release();
}

TEST(UlmNodeType, NamesItsTypesAndMakesTheirNodes) {
  const char *names[] = {"CDataNode",      "CharRefNode",   "CommentNode",
                         "Declaration",    "Document",      "Element",
                         "External",       "EntityRefNode", "ProcessingInstruction",
                         "StaticTextNode", "TextNode"};
  const ulm::NodeLib::NodeTypes &t = Types();
  // Must stay in the same order as names, because the loop pairs the two arrays by index.
  ulm::NodeLib::NodeType *all[] = {t.cdataNode,      t.charRefNode,   t.commentNode,
                                   t.declaration,    t.document,      t.element,
                                   t.external,       t.entityRefNode, t.processingInstruction,
                                   t.staticTextNode, t.textNode};
  for (int i = 0; i < 11; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(all[i]->GetName().GetChars(), names[i]);
    EXPECT_FALSE(all[i]->WritesTypeAttribute());
    Tree n(all[i]->NewNode());
    // The very same type object is expected, not merely one of the same name.
    EXPECT_EQ(n.document->GetType(), all[i]);
    // Even a type such as Element must give an editable text node here, one whose value is the
    // text passed in.
    Tree text(all[i]->NewTextNode(Text("abc")));
    String v;
    text.document->GetValue(v);
    EXPECT_STREQ(v.GetChars(), "abc");
    EXPECT_NE(text.document->AsEditableString(), nullptr);
  }
}

} // namespace
