/*
 * Exercises the loader together with the node factory: text is loaded, and the tree is either
 * described as a short string or written back as XML and compared. A table covers the grammar and
 * its errors in both modes; other tests cover line-break text, reference forms, a failing reader,
 * long input and deep nesting. The final test generates random documents and has xmllint bring
 * both the input and the rewritten text into canonical form, which must agree.
 */
#include "lib/ulm/ulmXmlLoader.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmXmlTestInt.h"

namespace {

using ulmtest::Describe;
using ulmtest::DescribeChildren;
using ulmtest::Loaded;
using ulmtest::LoadText;
using ulmtest::XmlText;

// Every case of the loader's grammar, in both modes: what the document holds,
// or the class, message and place of what was raised.
TEST(UlmXmlLoader, ParsesAndRefusesTheGrammarsCases) {
  // A row either loads, with tree set, or raises, with raised and message set. An empty tree
  // string still means that it loads, to a document without children. A line of 0 leaves line and
  // column unchecked.
  struct Case {
    const char *input;
    bool strict;
    const char *tree;             // DescribeChildren of the document, when it loads
    const char *raised = nullptr; // else the class
    const char *message = nullptr;
    int line = 0;
    int column = 0;
  };
  // The trees come from the node factory, so some rows pin its choices as well: the loader passes
  // on both pairs of x='1' x='2', and it is the factory that keeps 2. Inputs listed once strict
  // and once lenient, such as "<a><b></a>", show where the modes part.
  const Case cases[] = {
      {"", true, "", nullptr, nullptr, 0, 0},
      {"<?xml version='1.0'?>\n<a x='1'>t</a>", true,
       "ProcessingInstruction(xml)[version=1.0],TextNode(\\n),Element(a)[x=1]{TextNode(t)}"},
      {"<a/>", true, "Element(a)"},
      {"<a / >", true, nullptr, "CloseTagException", "a", 1, 3},
      {"<p:a q:b='v'/>", true, "Element(p:a)[q:b=v]"},
      {"<1-x%_:y/>", true, "Element(1-x%_:y)"},
      {"<a.b/>", true, nullptr, "CloseTagException", "a", 1, 2},
      {"<a><b></a>", true, nullptr, "CloseTagException", "b", 1, 4},
      {"<a><b></a>", false, "Element(a){Element(b)}"},
      {"<a><b>t</a>", false, "Element(a){Element(b),TextNode(t)}"},
      {"<a><b><c>t</a>", false, "Element(a){Element(b),Element(c),TextNode(t)}"},
      {"</a>", true, nullptr, "OpenTagException", "a", 1, 2},
      {"<a>", true, nullptr, "InputException", "Premature EOF", 1, 2},
      {"<?xml version='1.0'?><a>", true, nullptr, "InputException", "Premature EOF", 1, 19},
      {"<a>\n<b>", true, nullptr, "InputException", "Premature EOF", 2, 2},
      {"<a x = '1'/>", true, nullptr, "AttributeException", "x", 1, 4},
      {"<a x/>", true, nullptr, "AttributeException", "x", 1, 4},
      {"<a x=1/>", true, nullptr, "AttributeException", "x", 1, 4},
      {"<a x = '1'/>", false, "Element(a)[x=1]"},
      {"<a x/>", false, "Element(a)[x=]"},
      {"<a x=1/>", false, "Element(a)[x=1]"},
      {"<a x='1' x='2'/>", true, "Element(a)[x=2]"},
      {"<a x='&amp;'/>", true, "Element(a)[x=&amp;]"},
      {"&amp;", true, "EntityRefNode(amp)"},
      {"&#65;", true, "CharRefNode(65){StaticTextNode(A)}"},
      {"&#x41;", true, "CharRefNode(41){StaticTextNode(A)}"},
      {"&#233;", true, "CharRefNode(233){StaticTextNode(\\xe9)}"},
      {"&#X41;", true, nullptr, "InputException", "Missing number", 1, 1},
      {"&#x;", true, nullptr, "InputException", "Missing hex number", 1, 1},
      {"&#65 ", true, nullptr, "InputException", "Missing ';' delimiter for reference", 1, 3},
      {"&a b", true, nullptr, "InputException", "Missing ';' delimiter for reference", 1, 2},
      {"&#99999999999;", true, nullptr, "NumberRangeException", ""},
      {"<!-- a -- b -->", true, "CommentNode( a -- b )"},
      {"<!- a -->", true, nullptr, "InputException", "Unrecognized comment", 1, 1},
      {"<![CDATA[x]]]>", true, "CDataNode(x])"},
      {"<![CDATA[a<b&c]]>", true, "CDataNode(a<b&c)"},
      {"<![CDATX[x]]>", true, nullptr, "BadCharException", "Bad character", 1, 5},
      {"<![ INCLUDE [x]]>", true, nullptr, "UnimplementedException", "INCLUDE"},
      {"<!CDATA[x]]>", true, nullptr, "InputException", "Unknown element", 1, 6},
      {"<!DOCTYPE a SYSTEM 'a.dtd'><a/>", true,
       "Declaration(){StaticTextNode(a),StaticTextNode(),StaticTextNode(a.dtd)},Element(a)"},
      {"<!DOCTYPE a PUBLIC \"-//p\" 's'> ", true,
       "Declaration(){StaticTextNode(a),StaticTextNode(-//p),StaticTextNode(s)},TextNode( )"},
      {"<!DOCTYPE a [<!ENTITY e 'v'>]>", true, nullptr, "UnimplementedException",
       "DOCTYPE External Subset"},
      {"<!DOCTYPE a [", true, nullptr, "UnimplementedException", "DOCTYPE External Subset"},
      {"<!DOCTYPE a>", true, nullptr, "EOFException", ""},
      {"<!DOCTYPE a>\n", true,
       "Declaration(){StaticTextNode(a),StaticTextNode(),StaticTextNode()},"
       "TextNode(\\n)"},
      {"<!DOCTYPE a OTHER 'x'>", true, nullptr, "InputException", "Unexpected external id", 1, 17},
      {"<!DOCTYPE a SYSTEM x>", true, nullptr, "InputException",
       "Expected quote for string literal", 1, 18},
      {"<!DOCTYPE a SYSTEM 'x' y>", true, nullptr, "InputException", "Missing '>' for DOCTYPE", 1,
       21},
      {"<?pi a='1' b>", true, nullptr, "AttributeException", "b", 1, 9},
      {"<?pi a='1'>", true, nullptr, "BadCharException", "Bad character", 1, 8},
      {"<", true, nullptr, "EOFException", ""},
      {"<a", true, nullptr, "EOFException", ""},
      {"<>", true, nullptr, "InputException", "Missing identifier", 1, 1},
      {"<a></a >x", true, "Element(a),TextNode(x)"},
      {"<a></a x>", true, nullptr, "CloseTagException", "a", 1, 4},
      {"<a>\r\n</a>", true, "Element(a){TextNode(\\x0d\\n)}"},
  };
  for (const Case &c : cases) {
    // Adds the input and the mode to each failure message, since all rows share the same
    // assertions.
    SCOPED_TRACE(std::string(c.input) + (c.strict ? " (strict)" : " (lenient)"));
    Loaded l = LoadText(c.input, c.strict);
    if (c.tree != nullptr) {
      // A row that raises unexpectedly ends the whole test here, before its document is used; the
      // rows after it do not run.
      ASSERT_EQ(l.raised, "") << l.message;
      EXPECT_EQ(DescribeChildren(l.tree.document), c.tree);
      // The first 10 characters are exactly "Document()", so the root is a document node with
      // nothing between its parentheses.
      EXPECT_EQ(Describe(l.tree.document).substr(0, 10), "Document()");
    } else {
      EXPECT_EQ(l.raised, c.raised);
      EXPECT_EQ(l.message, c.message);
      if (c.line != 0) {
        EXPECT_EQ(l.line, c.line);
        EXPECT_EQ(l.column, c.column);
      }
    }
  }
}

TEST(UlmXmlLoader, DropsLineBreakTextOnlyWhenAsked) {
  // Holds three texts of white space: "\n" after the declaration, "\r\n" after <a>, and " \n"
  // after <b/>. The last one has a space in it, so it must survive even when line breaks are
  // dropped.
  const char *input = "<?xml version='1.0'?>\n<a>\r\n<b/> \n</a>";
  Loaded kept = LoadText(input, true, true);
  EXPECT_EQ(DescribeChildren(kept.tree.document),
            "ProcessingInstruction(xml)[version=1.0],TextNode(\\n),"
            "Element(a){TextNode(\\x0d\\n),Element(b),TextNode( \\n)}");
  Loaded dropped = LoadText(input, true, false);
  EXPECT_EQ(DescribeChildren(dropped.tree.document),
            "ProcessingInstruction(xml)[version=1.0],Element(a){Element(b),TextNode( \\n)}");
}

// A reference keeps the form it was written in, and every name reads back as
// the same name, so writing gives the text back.
TEST(UlmXmlLoader, WritesReferencesBackAsTheyWereWritten) {
  // &#x3C; and &#60; are the same character in two notations. &#x263A; does not fit the 8-bit
  // code, so it can only come back from its digits. &foo; shows that undefined entities pass, and
  // "b:" and ":" that a colon with an empty side is kept.
  const char *inputs[] = {"<a>&#x3C;&#60;&#x263A;&amp;&apos;&foo;</a>", "<a x=\"&lt;\">&#xe9;</a>",
                          "<p:a><b:/><:/></p:a>"};
  for (const char *input : inputs) {
    SCOPED_TRACE(input);
    Loaded l = LoadText(input);
    ASSERT_EQ(l.raised, "") << l.message;
    EXPECT_EQ(XmlText(l.tree.document), input);
  }
}

// Delivers "<a><b>" on the first Read and raises an I/O error on the next, so the input breaks off
// with elements still open.
class FailingReader : public ulm::IO::ReaderImpl {
 public:
  int32 Read(void *buffer, int32 length) override {
    if (calls++ == 0) {
      const char text[] = "<a><b>";
      // sizeof counts the closing NUL, hence the minus 1: at most 6 bytes are handed over, fewer
      // if the buffer is shorter.
      int32 n = (int32)sizeof text - 1 < length ? (int32)sizeof text - 1 : length;
      memcpy(buffer, text, (size_t)n);
      return n;
    }
    throw ulm::IO::NewIOException(EIO);
  }
  void Close() override {}
  int calls = 0;
};

TEST(UlmXmlLoader, PassesOnWhatTheReaderRaisesAndLoadsAgainAfterDiscard) {
  // The reader and the factory are declared before the loader and so are destroyed after it.
  FailingReader failing;
  std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
  std::unique_ptr<ulm::XMLParseLib::Loader> loader(
      ulm::XMLParseLib::NewLoader(&failing, factory.get()));
  ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>([&] { loader->Load(); });
  EXPECT_TRUE(r.raised);
  EXPECT_FALSE(dynamic_cast<ulm::TokenLib::InputException *>((ulm::Throwable *)nullptr));
  // Runs before the factory's Reset, so the nodes left over go back to the factory while it still
  // has the state they were made in.
  loader->Discard();

  std::string text = "<c/>";
  std::unique_ptr<ulm::IO::Reader> good(ulm::IO::NewStringReader(text.data(), (int32)text.size()));
  factory->Reset();
  // The loader is used again as it is; only the reader changes, and with it the input and
  // position.
  loader->SetReader(good.get());
  ulmtest::Tree tree(loader->Load());
  EXPECT_EQ(DescribeChildren(tree.document), "Element(c)");

  // A loader deleted after a failed Load frees what it held.
  std::string open = "<a><b x='1'>text&amp;<!--c-->";
  std::unique_ptr<ulm::IO::Reader> r2(ulm::IO::NewStringReader(open.data(), (int32)open.size()));
  factory->Reset();
  std::unique_ptr<ulm::XMLParseLib::Loader> second(
      ulm::XMLParseLib::NewLoader(r2.get(), factory.get()));
  // When the input ends, the stack holds nine entries: marker, name and node for a and for b, then
  // the text, the reference and the comment. The destructor has to free the two names and five
  // nodes and pass over the two markers. No assertion sees this; a leak or double free shows only
  // under a memory checker.
  EXPECT_TRUE(ulmtest::Raises<ulm::TokenLib::InputException>([&] { second->Load(); }).raised);
}

TEST(UlmXmlLoader, ReadsInputLongerThanOneBlock) {
  std::string text = "<a>";
  // Each row has 20 fixed characters and its number, which makes 118,897 bytes in all with the
  // outer tags. The numbers make the rows distinct, so a lost or repeated stretch of input changes
  // the result. The 10,000 content entries of a also force the loader's stack to grow many times.
  for (int i = 0; i < 5000; i++) {
    text += "<b n=\"" + std::to_string(i) + "\">x&amp;y</b>\n";
  }
  text += "</a>";
  Loaded l = LoadText(text);
  ASSERT_EQ(l.raised, "") << l.message;
  EXPECT_EQ(XmlText(l.tree.document), text);
}

// 200,000 nested elements load, are copied, written and released without
// recursion.
TEST(UlmXmlLoader, HandlesDocumentsOfGreatDepth) {
  // With every element open at once, the loader's stack reaches 600,001 entries: three for each
  // element and one for the text.
  const int kDepth = 200000;
  std::string text;
  // Each level needs 7 characters, 3 to open and 4 to close, so 8 per level leaves room for the
  // text too.
  text.reserve(kDepth * 8);
  for (int i = 0; i < kDepth; i++) {
    text += "<e>";
  }
  text += "x";
  for (int i = 0; i < kDepth; i++) {
    text += "</e>";
  }
  Loaded l = LoadText(text);
  ASSERT_EQ(l.raised, "") << l.message;
  ulmtest::Tree copy(l.tree.document->Clone());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 1.4 million
  // characters each.
  EXPECT_TRUE(XmlText(copy.document) == text);
  EXPECT_TRUE(XmlText(l.tree.document) == text);

  // The path of the innermost text's element has every step.
  ulm::NodeLib::Node *n = l.tree.document;
  while (n->AsElementNode()->GetFirstChild() != nullptr) {
    n = n->AsElementNode()->GetFirstChild();
  }
  ulm::NodeLib::NodePaths paths;
  ulm::NodeLib::ComputePaths(n, paths);
  // This is 399,999 characters, so a path that lost even one level would fail.
  EXPECT_EQ(paths.path.GetLength(), kDepth * 2 - 1);
}

// --- Against libxml2 ---------------------------------------------------------------

// Documents inside what both parsers accept alike: XML names without ":", no
// document type, no processing instruction but the declaration, only the
// predefined entities.
class DocumentMaker {
 public:
  // Equal seeds give equal documents with the same standard library; the standard does not fix how
  // uniform_int_distribution draws, so another library may produce different ones.
  explicit DocumentMaker(unsigned seed) : random(seed) {}

  std::string Make() {
    std::string s;
    if (Chance(2)) {
      s += "<?xml version=\"1.0\"?>";
      s += Chance(2) ? "\n" : "";
    }
    if (Chance(3)) {
      s += "<!--" + CommentText() + "-->\n";
    }
    // Called once at depth 0, so there is a single root. Outside it stand only the declaration,
    // comments and line breaks, as well-formed XML demands.
    Element(s, 0);
    if (Chance(3)) {
      s += "\n<!--" + CommentText() + "-->";
    }
    return s;
  }

 private:
  // True about one time in n, so Chance(2) is an even choice and Chance(4) a quarter.
  bool Chance(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random) == 0; }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

  // One first character and up to four more. The first set leaves out digits and '-', which the
  // loader would accept at the start of a name but XML does not.
  std::string Name() {
    static const char first[] = "abcdefxyzABC_";
    static const char rest[] = "abcdefxyzABC_-0123456789";
    std::string n(1, first[Pick(sizeof first - 1)]);
    for (int i = Pick(5); i > 0; i--) {
      n += rest[Pick(sizeof rest - 1)];
    }
    return n;
  }

  std::string CommentText() {
    static const char chars[] = "abc <>&'\"\n\t-";
    std::string t;
    for (int i = Pick(10); i > 0; i--) {
      char c = chars[Pick(sizeof chars - 1)];
      if (c == '-' && (t.empty() || t.back() == '-')) {
        continue; // no "--" inside and no "-" at the end
      }
      t += c;
    }
    // Otherwise the text would run into the closing mark as "--->", which XML forbids; "a-"
    // becomes "a-x".
    if (!t.empty() && t.back() == '-') {
      t += 'x';
    }
    return t;
  }

  // Leaves out '<' and the delimiting quote and escapes '&'. The other quote may stay, so the
  // writer has to cope with it. So may a raw tab, which an XML parser turns into a space: written
  // back as a character reference it would remain a tab, and the canonical forms would differ.
  std::string AttributeValue(char quote) {
    static const char chars[] = "ab 1<&'\"\t>";
    std::string v;
    for (int i = Pick(6); i > 0; i--) {
      char c = chars[Pick(sizeof chars - 1)];
      if (c == quote || c == '<') {
        continue;
      }
      if (c == '&') {
        v += "&amp;";
        continue;
      }
      v += c;
    }
    return v;
  }

  void Text(std::string &s) {
    // Pieces are joined without separators, so neighbours can combine. None begins with '>', so
    // "]]" never grows into "]]>", which XML forbids in text. There is no carriage return either,
    // as XML parsers rewrite line ends. The bytes c3 a9 are the UTF-8 form of the character that
    // &#233; names.
    static const char *const pieces[] = {
        "a",        "text ",    " ",        "\n", "\t", "&amp;",           "&lt;",
        "&gt;",     "&apos;",   "&quot;",   "'",  "\"", "&#65;",           "&#x42;",
        "&#233;",   "&#x263A;", "\xc3\xa9", "]",  "]]", "<![CDATA[x<&]]>", "<![CDATA[]]>",
        "<!--c-->", "&#10;"};
    for (int i = Pick(4); i > 0; i--) {
      s += pieces[Pick(sizeof pieces / sizeof pieces[0])];
    }
  }

  void Element(std::string &s, int depth) {
    std::string name = Name();
    s += "<" + name;
    std::vector<std::string> used;
    for (int i = Pick(3); i > 0; i--) {
      std::string a = Name();
      // XML forbids repeated attribute names in one element, and xmllint would refuse the
      // document.
      if (std::find(used.begin(), used.end(), a) != used.end()) {
        continue;
      }
      used.push_back(a);
      char quote = Chance(2) ? '"' : '\'';
      s += " " + a + "=" + quote + AttributeValue(quote) + quote;
    }
    // Ends the recursion: elements at depth 4 are empty. With at most three children each, a
    // document has at most 1 + 3 + 9 + 27 + 81 = 121 elements.
    if (depth > 3 || Chance(4)) {
      s += "/>";
      return;
    }
    s += ">";
    for (int i = Pick(4); i > 0; i--) {
      if (Chance(2)) {
        Text(s);
      } else {
        Element(s, depth + 1);
      }
    }
    s += "</" + name + ">";
  }

  // All choices draw from this one generator, so an added or removed draw changes everything
  // generated after it.
  std::mt19937 random;
};

TEST(UlmXmlLoader, WritesWhatLibxml2ReadsAsTheSameDocument) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/ulmXmlDiffXXXXXX"));
  DocumentMaker maker(46);
  const int kDocuments = 60;
  int compared = 0;
  for (int i = 0; i < kDocuments; i++) {
    std::string input = maker.Make();
    SCOPED_TRACE(input);
    std::string in = tmp.Path("in" + std::to_string(i) + ".xml");
    qtest::WriteFile(in, input);
    // Canonical form resolves character references and CDATA and unifies quotes, attribute order
    // and empty tags, so the writer may differ in these but not in content. Error output is merged
    // in and shows up when the status check fails.
    qtest::CommandResult expected = qtest::RunCommand("xmllint --c14n '" + in + "' 2>&1");
    ASSERT_TRUE(expected.started);
    ASSERT_EQ(expected.status, 0) << expected.output; // the maker's document is well formed

    Loaded l = LoadText(input);
    ASSERT_EQ(l.raised, "") << l.message;
    std::string out = tmp.Path("out" + std::to_string(i) + ".xml");
    qtest::WriteFile(out, XmlText(l.tree.document));
    qtest::CommandResult got = qtest::RunCommand("xmllint --c14n '" + out + "' 2>&1");
    // The rewritten text must be well formed in its own right; the failure message shows the file
    // that was written.
    EXPECT_EQ(got.status, 0) << qtest::ReadFile(out);
    EXPECT_EQ(got.output, expected.output) << qtest::ReadFile(out);
    compared++;
  }
  EXPECT_EQ(compared, kDocuments);
}

} // namespace
