/*
 * Tests the tree lookups on small XML texts. Each test loads a text, takes its root element and
 * calls the lookups on it, then compares the nodes by pointer or writes them back to XML and
 * compares the text, which also shows that neighbouring nodes were left as they were. The nodes
 * belong to the loaded tree, which therefore stays in scope for the whole test. Tests that change
 * the tree depend on the order of their calls, since each one starts from what the last one left.
 */
#include "lib/ulm/ulmTreeLookup.h"

#include <gtest/gtest.h>
#include <string>

#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmXmlTestInt.h"

namespace {

using ulm::NodeLib::ElementNode;
using ulm::NodeLib::Node;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::Copy;
using ulmtest::Raises;
using ulmtest::Str;

// The document's first child is the root element because the test texts begin with it; a comment
// in front would be returned instead. The node is borrowed from l.
Node *Root(const ulmtest::Loaded &l) {
  return l.tree.document->AsElementNode()->GetFirstChild();
}

TEST(UlmTreeLookup, FindsElementsByTagNameOnly) {
  // The text and the comment both hold "b" and stand before the first b element, so a lookup that
  // compared values instead of tag names would return one of them.
  ulmtest::Loaded l = ulmtest::LoadText("<r>b<!--b--><b>1</b><c/><b>2</b></r>");
  ASSERT_NE(l.tree.document, nullptr);
  Node *r = Root(l);
  Node *b = ulm::NodeLib::FindChild(r, Copy("b"));
  ASSERT_NE(b, nullptr) << "text and comments are skipped";
  EXPECT_EQ(ulmtest::XmlText(b), "<b>1</b>") << "the first of two";
  Node *second = ulm::NodeLib::FindNextSibling(b, Copy("b"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ulmtest::XmlText(second), "<b>2</b>");
  EXPECT_EQ(ulm::NodeLib::FindNextSibling(second, Copy("b")), nullptr);
  EXPECT_EQ(ulm::NodeLib::FindSibling(b, Copy("b")), b) << "the start itself counts";
  EXPECT_EQ(ulm::NodeLib::FindChild(r, Copy("bb")), nullptr);
  // The text and the comment have no tag name, and an empty name must not match them.
  EXPECT_EQ(ulm::NodeLib::FindChild(r, Copy("")), nullptr);
  EXPECT_EQ(ulm::NodeLib::FindSibling(nullptr, Copy("b")), nullptr);
}

TEST(UlmTreeLookup, ReadsChildTextOrSaysWhatIsMissing) {
  ulmtest::Loaded l =
      ulmtest::LoadText("<r><t>text</t><c><!--note--></c><e></e><n>&amp;</n><z><!----></z></r>");
  ASSERT_NE(l.tree.document, nullptr);
  struct Case {
    const char *name;
    const char *text; // or
    const char *raised;
  };
  // Whatever node comes first in the child supplies the value: for c it is the comment, for n the
  // entity reference, whose value is its name "amp" and not "&". In z there is a first child, but
  // an empty comment, which sets it apart from e with no child at all.
  const Case cases[] = {
      {"t", "text", nullptr},          {"c", "note", nullptr},
      {"n", "amp", nullptr},           {"e", nullptr, "Missing child"},
      {"x", nullptr, "Tag not found"}, {"z", nullptr, "No text node value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    String out;
    ulmtest::Raised r =
        Raises<ulm::RuntimeException>([&] { ulm::NodeLib::GetChildText(Root(l), c.name, out); });
    if (c.raised != nullptr) {
      EXPECT_TRUE(r.raised);
      EXPECT_EQ(r.message, c.raised);
    } else {
      EXPECT_FALSE(r.raised) << r.message;
      EXPECT_EQ(Str(out), c.text);
    }
  }
}

TEST(UlmTreeLookup, SetsChildTextInOneChildElement) {
  // Covers the three ways in: a has a first child to replace, with x behind it that must stay; b
  // is empty and gets its text appended; n does not exist and is created by one call, then changed
  // by the next.
  ulmtest::Loaded l = ulmtest::LoadText("<r><a>old<x/></a><b/></r>");
  ASSERT_NE(l.tree.document, nullptr);
  ElementNode *r = Root(l)->AsElementNode();
  ulm::NodeLib::SetChildText(r, "new", Copy(""));
  EXPECT_EQ(ulmtest::XmlText(r), "<r><a>old<x/></a><b/></r>") << "empty text changes nothing";
  ulm::NodeLib::SetChildText(r, "a", Copy("A<1"));
  ulm::NodeLib::SetChildText(r, "b", Copy("B"));
  ulm::NodeLib::SetChildText(r, "n", Copy("first"));
  ulm::NodeLib::SetChildText(r, "n", Copy("second"));
  EXPECT_EQ(ulmtest::XmlText(r), "<r><a>A<1<x/></a><b>B</b><n>second</n></r>")
      << "the first child replaced, text written verbatim, one n";
  Node *n = ulm::NodeLib::FindChild(r, Copy("n"));
  EXPECT_TRUE(n->AsElementNode()->HasListenerSupport());
  // First and last child are the same node, so the second call replaced "first" and did not add to
  // it.
  EXPECT_EQ(n->AsElementNode()->GetFirstChild(), n->AsElementNode()->GetLastChild());
}

TEST(UlmTreeLookup, ReplacesOrAppendsByTagName) {
  ulmtest::Loaded l = ulmtest::LoadText("<r><a>1</a><b/><a>2</a></r>");
  ASSERT_NE(l.tree.document, nullptr);
  ElementNode *r = Root(l)->AsElementNode();
  Node *old = ulm::NodeLib::ReplaceOrAppendChild(r, ulm::NodeLib::NewElement("a", FALSE));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(ulmtest::XmlText(old), "<a>1</a>");
  EXPECT_EQ(old->AsElementNode()->GetParent(), nullptr) << "detached, the caller's";
  // The replaced node is no longer in the tree, so the loaded document will not free it; the test
  // has to.
  old->Release();
  EXPECT_EQ(ulm::NodeLib::ReplaceOrAppendChild(r, ulm::NodeLib::NewElement("c", FALSE)), nullptr);
  EXPECT_EQ(ulmtest::XmlText(r), "<r><a/><b/><a>2</a><c/></r>");
}

TEST(UlmTreeLookup, FindsChildrenByKeyAndAttributesByPrefix) {
  // The second e has no key and is skipped. The search for "two" ends at the third e and so does
  // not meet the empty key in the fourth; the search for "none" does.
  ulmtest::Loaded l = ulmtest::LoadText(
      "<r><e><key>one</key></e><e/><e><key>two</key><v>2</v></e><e><key/></e></r>");
  ASSERT_NE(l.tree.document, nullptr);
  Node *two = ulm::NodeLib::FindChildByKey(Root(l), Copy("e"), Copy("two"));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(ulmtest::XmlText(two), "<e><key>two</key><v>2</v></e>");
  EXPECT_EQ(Raises<ulm::RuntimeException>([&] {
              ulm::NodeLib::FindChildByKey(Root(l), Copy("e"), Copy("none"));
            }).message,
            "Missing child")
      << "a key without text raises once the walk reaches it";

  ulmtest::Loaded a = ulmtest::LoadText("<r xa='1' yb='2'/>");
  ASSERT_NE(a.tree.document, nullptr);
  // Starts as a reference to a literal, so that IsOwned further down proves that the lookup stored
  // a copy.
  String name(REFER, "untouched", 9);
  String value;
  EXPECT_FALSE(ulm::NodeLib::FindAttributeByPrefix(Root(a), "z", name, value));
  EXPECT_EQ(Str(name), "untouched");
  EXPECT_TRUE(ulm::NodeLib::FindAttributeByPrefix(Root(a), "y", name, value));
  EXPECT_EQ(Str(name), "yb");
  EXPECT_EQ(Str(value), "2");
  EXPECT_TRUE(name.IsOwned());
  EXPECT_FALSE(ulm::NodeLib::FindAttributeByPrefix(Root(l), "", name, value))
      << "no attributes at all";
}

TEST(UlmTreeLookup, ResolvesPathsWithIndicesAndNewLastSteps) {
  // In a, the run of b elements is two long and ends at c; the b holding "x" comes after c and is
  // not counted. In s there is a single b with nothing behind it.
  ulmtest::Loaded l = ulmtest::LoadText("<d><a><b>0</b><b>1</b><c/><b>x</b></a><s><b/></s></d>");
  ASSERT_NE(l.tree.document, nullptr);
  Node *d = Root(l);
  Node *a = ulm::NodeLib::FindChild(d, Copy("a"));
  Node *s = ulm::NodeLib::FindChild(d, Copy("s"));
  Node *sb = ulm::NodeLib::FindChild(s, Copy("b"));
  Node *b0 = ulm::NodeLib::FindChild(a, Copy("b"));
  Node *b1 = ulm::NodeLib::FindNextSibling(b0, Copy("b"));
  Node *c = ulm::NodeLib::FindChild(a, Copy("c"));
  struct Case {
    const char *path;
    bool allowNew;
    bool result;
    Node *found;
    Node *parent;
  };
  // Each row holds path, allowNew, the result, and the expected found and parent. "a/b[2]" passes
  // b0 and b1 and stops at c, so found is c with either allowNew, and allowNew alone decides the
  // result. "s/b[1]" runs off the end of the children instead, so found is null. In "a/x/y" the
  // missing x is not the last step, so nothing can be made.
  const Case cases[] = {
      {"a/b", false, true, b0, a},          {"a/b[1]", false, true, b1, a},
      {"/a//b[1]/", false, true, b1, a},    {"a/b[2]", false, false, c, a},
      {"a/b[2]", true, true, c, a},       // a third b would go before c
      {"a/b[3]", true, false, c, a},      // two missing
      {"s/b[1]", true, true, nullptr, s}, // one b: the place after it
      {"s/b[1]", false, false, nullptr, s}, {"s/b", true, true, sb, s},
      {"a/x", false, false, nullptr, a},    {"a/x", true, true, nullptr, a},
      {"a/x[1]", true, false, nullptr, a},  {"a/x/y", true, false, nullptr, a},
      {"", true, false, nullptr, d},        {"///", true, false, nullptr, d},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path);
    // Both start with values that no row expects, so a row passes only if ResolvePath wrote both
    // outputs, even where it returns FALSE.
    Node *found = d;
    Node *parent = nullptr;
    EXPECT_EQ(ulm::NodeLib::ResolvePath(d, Copy(k.path), k.allowNew ? TRUE : FALSE, found, parent),
              k.result ? TRUE : FALSE);
    EXPECT_EQ(found, k.found);
    EXPECT_EQ(parent, k.parent);
  }
  Node *found = nullptr;
  Node *parent = nullptr;
  // The first step "a" resolves; the exception comes from splitting the rest, "b[1", in the nested
  // call.
  EXPECT_TRUE(Raises<ulm::NumberRangeException>([&] {
                ulm::NodeLib::ResolvePath(d, Copy("a/b[1"), TRUE, found, parent);
              }).raised);
}

} // namespace
