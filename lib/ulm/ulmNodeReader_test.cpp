/*
 * Checks the node reader by draining it and comparing the joined bytes with the text expected.
 * Documents parsed from short XML texts and nodes built by hand both go through ReadAll, which
 * also watches the length of each read. The cases cover the order of leaves, empty leaves, reads
 * that stop inside a leaf, and a root that has siblings. Nodes built by hand are released by the
 * test, after its last read.
 */
#include "lib/ulm/ulmNodeReader.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "lib/ulm/ulmXmlTestInt.h"

namespace {

using ulm::NodeLib::Node;

// Everything the reader gives in reads of chunk bytes, and whether every read
// returned between 1 and chunk bytes until the -1.
std::string ReadAll(Node *root, int32 chunk, bool *wellFormed = nullptr) {
  std::unique_ptr<ulm::IO::Reader> r(ulm::NodeLib::NewNodeReader("tree", root));
  std::string out;
  bool ok = true;
  // The limit turns a reader that never reports its end into a failure instead of a hang. chunk
  // must not exceed the 64 bytes of buffer.
  for (int i = 0; i < 1000; i++) {
    char buffer[64];
    int32 n = r->Read(buffer, chunk);
    if (n == -1) {
      EXPECT_EQ(r->Read(buffer, chunk), -1) << "the end stays the end";
      if (wellFormed != nullptr) {
        *wellFormed = ok;
      }
      return out;
    }
    ok = ok && n >= 1 && n <= chunk;
    // A negative n cast to size_t would become a huge length, so anything below 1 appends nothing.
    out.append(buffer, n > 0 ? (size_t)n : 0);
  }
  ADD_FAILURE() << "no end";
  return out;
}

Node *FirstChild(Node *n) {
  return n->AsElementNode()->GetFirstChild();
}

Node *Next(Node *n) {
  return n->AsElementNode()->GetNextSibling();
}

TEST(UlmNodeReader, ReadsTheLeavesOfTheSubtreeInDocumentOrder) {
  struct Case {
    const char *xml;
    int child; // which child of the document to read; -1 the document
    const char *text;
  };
  // In the third row the entity reference gives its name, "amp", while the character reference
  // gives "A" from its child, not the digits 65. In the last row the root is a leaf with a
  // sibling, whose "after" must stay unread.
  const Case cases[] = {
      {"<a>ab</a>", 0, "ab"},
      {"<r><x>one</x><y>two</y><z>three</z></r>", -1, "onetwothree"},
      {"<a><!--c-->t<![CDATA[<d>]]>&amp;&#65;</a>", 0, "ct<d>ampA"},
      {"<a/>", 0, ""},
      {"<a><b/><c/></a>", 0, ""},
      {"<a/><b>after</b>", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    ulmtest::Loaded l = ulmtest::LoadText(c.xml);
    ASSERT_NE(l.tree.document, nullptr) << l.raised << " " << l.message;
    Node *root = c.child < 0 ? l.tree.document : FirstChild(l.tree.document);
    for (int32 chunk : {1, 2, 3, 64}) {
      SCOPED_TRACE(chunk);
      bool wellFormed = false;
      EXPECT_EQ(ReadAll(root, chunk, &wellFormed), c.text);
      EXPECT_TRUE(wellFormed) << "every read gives 1 to length bytes";
    }
  }
}

// Text nodes built by hand: "ab", "", "cd" under one element, so that the
// empty one sits between two pieces.
TEST(UlmNodeReader, JoinsPiecesAndSkipsEmptyTextWithoutAZeroRead) {
  const ulm::NodeLib::NodeTypes &types = ulm::NodeLib::Types();
  ulm::NodeLib::ElementNode *e = ulm::NodeLib::NewElement("e", FALSE);
  e->AppendChild(ulm::NodeLib::NewStringNode(types.textNode, "ab"));
  e->AppendChild(ulm::NodeLib::NewStringNode(types.textNode, ""));
  e->AppendChild(ulm::NodeLib::NewStringNode(types.textNode, "cd"));
  for (int32 chunk : {1, 3, 64}) {
    SCOPED_TRACE(chunk);
    bool wellFormed = false;
    EXPECT_EQ(ReadAll(e, chunk, &wellFormed), "abcd");
    EXPECT_TRUE(wellFormed);
  }

  // A read shorter than the piece gives exactly that many and goes on there.
  std::unique_ptr<ulm::IO::Reader> r(ulm::NodeLib::NewNodeReader(nullptr, e));
  char b[8] = {};
  EXPECT_EQ(r->Read(b, 1), 1);
  EXPECT_EQ(b[0], 'a');
  r->Close();
  // The first read took "a"; though 8 bytes are asked for, a read does not run on into the next
  // leaf.
  EXPECT_EQ(r->Read(b, 8), 1) << "the rest of the first piece, after Close too";
  EXPECT_EQ(b[0], 'b');
  EXPECT_EQ(r->Read(b, 8), 2);
  EXPECT_EQ(std::string(b, 2), "cd");
  EXPECT_EQ(r->Read(b, 8), -1);
  EXPECT_STREQ(r->GetName(), "");
  e->Release();
}

TEST(UlmNodeReader, ReadsOnlyItsOwnSubtree) {
  ulmtest::Loaded l =
      ulmtest::LoadText("<r><a>first<i>x</i></a><b>se<i>co</i>nd</b><c>third</c></r>");
  ASSERT_NE(l.tree.document, nullptr);
  Node *r = FirstChild(l.tree.document);
  Node *b = Next(FirstChild(r));
  EXPECT_EQ(ReadAll(b, 64), "second");
  // This leaf has siblings of its own, so the walk must stop at its root before looking for a next
  // one.
  EXPECT_EQ(ReadAll(FirstChild(b), 64), "se") << "a leaf root is read alone";

  ulm::NodeLib::StringNode *alone = ulm::NodeLib::NewStringNode(ulm::NodeLib::Types().textNode,
                                                                "lonely");
  EXPECT_EQ(ReadAll(alone, 64), "lonely");
  alone->Release();

  std::unique_ptr<ulm::IO::Reader> named(ulm::NodeLib::NewNodeReader("doc", b));
  EXPECT_STREQ(named->GetName(), "doc");
}

} // namespace
