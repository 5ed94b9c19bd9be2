/*
 * Exercises the node tree together with the notifier that reports its changes. The first tests
 * cover linking, attributes, the text buffer and cloning on trees without listeners. The event
 * tests then change a tree under a RecordingListener, call DeliverEvents and compare the recorded
 * strings, since nothing reaches a listener before that call. The notifier outlives a single test,
 * so the fixture delivers before and after each one. A node taken out of a tree goes into a Tree
 * of its own.
 */
#include "lib/ulm/ulmNode.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmNotifier.h"
#include "lib/ulm/ulmTestInt.h"
#include "lib/ulm/ulmXmlTestInt.h"

namespace {

using ulm::NodeLib::ElementNode;
using ulm::NodeLib::Node;
using ulm::NodeLib::NodeEvent;
using ulm::NodeLib::NotifierLink;
using ulm::NodeLib::StringNode;
using ulm::NodeLib::Types;
using ulm::StringLib::COPY;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::Describe;
using ulmtest::Tree;

std::string Str(const String &s) {
  return std::string(s.GetChars(), s.GetLength());
}

ElementNode *Element(const char *name, bool listeners = false) {
  return ulm::NodeLib::NewElement(name, listeners ? TRUE : FALSE);
}

std::string TextOf(Node *node) {
  String v;
  node->GetValue(v);
  return Str(v);
}

// What one listener received, one string per record, per delivery.
class RecordingListener : public ulm::NodeLib::DummyNodeListener {
 public:
  explicit RecordingListener(std::vector<std::string> *order = nullptr, const char *name = "")
      : order(order), name(name) {}
  // Walks the ring from the link after head until it is back at head, which carries no record.
  // Everything is turned into strings at once, because the notifier empties its records after the
  // delivery.
  void NodesChanged(NotifierLink *head) override {
    std::vector<std::string> records;
    for (NotifierLink *l = head->next; l != head; l = l->next) {
      NodeEvent *r = l->record;
      // The format is kind, path and the three numbers, then the snapshot if there is one. "3
      // config/vm[1] 1 1 0" is a removal (3) at index 1 of one node.
      std::string s = std::to_string(r->kind) + " " + Str(r->path) + " " +
                      std::to_string(r->number1) + " " + std::to_string(r->number2) + " " +
                      std::to_string(r->number3);
      // Records of removed and detached nodes carry no snapshot.
      if (r->snapshot != nullptr) {
        s += " " + ulmtest::XmlText(r->snapshot);
      }
      records.push_back(s);
    }
    deliveries.push_back(records);
    // Listeners that share one order vector leave their names in the order they were called.
    if (order != nullptr) {
      order->push_back(name);
    }
  }
  std::vector<std::vector<std::string>> deliveries;
  std::vector<std::string> *order;
  std::string name;
};

TEST(UlmNode, LinksChildrenAndRefusesStrangers) {
  Tree t(Element("p"));
  ElementNode *p = t.document->AsElementNode();
  Node *a = p->AppendChild(Element("a"));
  Node *c = p->AppendChild(Element("c"));
  Node *b = p->InsertBefore(Element("b"), c);
  p->InsertAfter(Element("d"), c);
  // Without a reference node InsertBefore adds at the end, hence e after d.
  p->InsertBefore(Element("e"), nullptr);
  EXPECT_EQ(ulmtest::XmlText(p), "<p><a/><b/><c/><d/><e/></p>");
  EXPECT_EQ(p->GetFirstChild(), a);
  EXPECT_EQ(b->AsElementNode()->GetPreviousSibling(), a);

  // The next three calls name a child that belongs to p, not to q. Each must be refused before
  // anything is changed, which the unchanged XML of p confirms afterwards.
  Tree other(Element("q"));
  ulmtest::Raised r = ulmtest::Raises<ulm::IllegalArgumentException>(
      [&] { other.document->AsElementNode()->RemoveChild(a); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.message, "Wrong parent");
  r = ulmtest::Raises<ulm::IllegalArgumentException>(
      [&] { other.document->AsElementNode()->DetachChild(a); });
  EXPECT_EQ(r.message, "Wrong parent");
  Tree loose(Element("x"));
  r = ulmtest::Raises<ulm::IllegalArgumentException>(
      [&] { other.document->AsElementNode()->ReplaceChild(loose.document, a); });
  EXPECT_EQ(r.message, "Node::ReplaceChild");
  EXPECT_EQ(ulmtest::XmlText(p), "<p><a/><b/><c/><d/><e/></p>");

  // Moving a node takes it out of its former parent.
  other.document->AsElementNode()->AppendChild(b);
  EXPECT_EQ(ulmtest::XmlText(p), "<p><a/><c/><d/><e/></p>");
  // The new child still hangs under q here. ReplaceChild must take it out of there first and give
  // back c without a parent.
  Node *old = p->ReplaceChild(other.document->AsElementNode()->GetFirstChild(), c);
  Tree oldTree(old);
  EXPECT_EQ(ulmtest::XmlText(p), "<p><a/><b/><d/><e/></p>");
  EXPECT_EQ(ulmtest::XmlText(other.document), "<q/>");
  EXPECT_EQ(old->AsElementNode()->GetParent(), nullptr);

  Tree removed(p->RemoveChild(p->GetLastChild()));
  // Replacing a node by itself must neither unlink nor lose it.
  p->ReplaceChild(a, a);
  EXPECT_EQ(ulmtest::XmlText(p), "<p><a/><b/><d/></p>");

  Tree only(Element("o"));
  ElementNode *o = only.document->AsElementNode();
  // The node is put in a Tree while still linked under o, so the removal on the next line has to
  // come before the two trees go away.
  Tree child(o->AppendChild(Element("k")));
  o->RemoveChild(child.document);
  // Removing the only child must reset both ends of the child list.
  EXPECT_EQ(o->GetFirstChild(), nullptr);
  EXPECT_EQ(o->GetLastChild(), nullptr);
}

TEST(UlmNode, KeepsOneValuePerAttribute) {
  Tree t(Element("a"));
  String one(COPY, "1", 1), two(COPY, "2", 1);
  String name(REFER, "x", 1);
  t.document->SetAttribute(name, one);
  t.document->SetAttribute(name, two);
  // Filled beforehand to show that a failed lookup leaves the output argument as it was.
  String out(REFER, "untouched", 9);
  EXPECT_FALSE(t.document->GetAttribute(String(REFER, "y", 1), out));
  EXPECT_EQ(Str(out), "untouched");
  EXPECT_TRUE(t.document->GetAttribute(name, out));
  EXPECT_EQ(Str(out), "2");

  Tree bare(Element("b"));
  ulm::StringLib::_StringMapIterator *it = nullptr;
  // Without attributes the call returns false and sets no iterator. After a true result the caller
  // owns the iterator and deletes it.
  EXPECT_FALSE(bare.document->GetAttributes(it));
  EXPECT_EQ(it, nullptr);
  EXPECT_TRUE(t.document->GetAttributes(it));
  delete it;
}

TEST(UlmNode, GrowsTheTextBufferAroundItsGap) {
  Tree t(ulm::NodeLib::NewStringNode(Types().textNode));
  StringNode *s = static_cast<StringNode *>(t.document);
  EXPECT_EQ(s->GetCapacity(), 10);
  // Twenty characters do not fit the initial capacity of 10, and the buffer grows to 30.
  s->Insert(0, "abcdefghijklmnopqrst", 20);
  EXPECT_EQ(s->GetCapacity(), 30);

  Tree u(ulm::NodeLib::NewStringNode(Types().textNode, "abc"));
  StringNode *v = static_cast<StringNode *>(u.document);
  // Inserting in the middle puts the gap inside the text, so the growth forced below has to carry
  // over characters on both sides of it.
  v->Insert(1, "x", 1);
  int32 capacity = v->GetCapacity();
  std::string appended;
  // Ends right after the Append that changed the capacity, so appended includes the character that
  // caused the growth.
  for (char c = 'A'; v->GetCapacity() == capacity; c++) {
    v->Append(c);
    appended += c;
  }
  std::string want = "axbc" + appended;
  EXPECT_EQ(TextOf(v), want);
  for (int32 i = 0; i < v->Length(); i++) {
    EXPECT_EQ(v->CharAt(i), want[(size_t)i]) << i;
  }
  // Edits anywhere, with the gap moving each time.
  v->Delete(0, 2);
  v->Replace(1, "ZZ", 2, 1);
  v->Insert(v->Length(), "!", 1);
  String text;
  v->GetText(text);
  EXPECT_EQ(Str(text), "bZZ" + appended + "!");
  v->SetText("new", 3);
  EXPECT_EQ(TextOf(v), "new");
  v->Clear();
  EXPECT_EQ(TextOf(v), "");
}

TEST(UlmNode, ClonesShareNothingWithTheirSource) {
  ulmtest::Loaded l = ulmtest::LoadText("<a x='1' y='2'><b>t</b>&#x41;<c/></a>");
  ASSERT_EQ(l.raised, "");
  Node *a = l.tree.document->AsElementNode()->GetFirstChild();
  Tree copy(a->Clone());
  // Describe compares the structure, and the next check the written form.
  EXPECT_EQ(Describe(copy.document), Describe(a));
  EXPECT_EQ(ulmtest::XmlText(copy.document), "<a x=\"1\" y=\"2\"><b>t</b>&#x41;<c/></a>");
  EXPECT_EQ(copy.document->AsElementNode()->GetParent(), nullptr);

  // Changing the copy leaves the source alone.
  String v(COPY, "9", 1);
  copy.document->SetAttribute(String(REFER, "x", 1), v);
  Node *b = copy.document->AsElementNode()->GetFirstChild();
  b->AsElementNode()->GetFirstChild()->AsEditableString()->SetText("changed", 7);
  // Holds the removed last child, which no longer belongs to the copy.
  Tree gone(
      copy.document->AsElementNode()->RemoveChild(copy.document->AsElementNode()->GetLastChild()));
  EXPECT_EQ(ulmtest::XmlText(a), "<a x=\"1\" y=\"2\"><b>t</b>&#x41;<c/></a>");

  // A copy writes its attributes in the order of its source, however many.
  Tree many(Element("m"));
  for (int i = 0; i < 40; i++) {
    // Gives 40 different names in scattered order: a0, a62, a27 and so on. No name repeats, as 97
    // is prime and i stays below it.
    std::string n = "a" + std::to_string(i * 7919 % 97);
    String v(COPY, n.c_str(), (int32)n.size());
    many.document->SetAttribute(String(REFER, n.c_str(), (int32)n.size()), v);
  }
  Tree manyCopy(many.document->Clone());
  EXPECT_EQ(ulmtest::XmlText(manyCopy.document), ulmtest::XmlText(many.document));

  // Cloning keeps the listener setting as it was: off for the parsed element, on for the one made
  // with it.
  EXPECT_FALSE(copy.document->AsElementNode()->HasListenerSupport());
  Tree watched(Element("w", true));
  Tree watchedCopy(watched.document->Clone());
  EXPECT_TRUE(watchedCopy.document->AsElementNode()->HasListenerSupport());

  // Both ways of copying a document give a plain element node. Only the 12 characters up to "@"
  // are compared, since the rest differs from object to object.
  Tree docCopy(l.tree.document->ShallowCopy());
  String name;
  docCopy.document->ToString(name);
  EXPECT_EQ(Str(name).substr(0, 12), "ElementNode@");
  Tree deepCopy(l.tree.document->Clone());
  deepCopy.document->ToString(name);
  EXPECT_EQ(Str(name).substr(0, 12), "ElementNode@");
}

TEST(UlmNode, RefusesListenersWithoutListenerSupport) {
  // An element made this way has no listener support, so adding and removing must both raise
  // instead of ignoring the call.
  Tree t(ulm::NodeLib::NewNode(Types().element));
  std::unique_ptr<ulm::NodeLib::NodeListener> l(ulm::NodeLib::NewDummyNodeListener());
  EXPECT_EQ(
      ulmtest::Raises<ulm::RuntimeException>([&] { t.document->AddNodeListener(l.get()); }).message,
      "ElementNode::AddNodeListener");
  EXPECT_EQ(ulmtest::Raises<ulm::RuntimeException>([&] {
              t.document->RemoveNodeListener(l.get());
            }).message,
            "ElementNode::RemoveNodeListener");
}

// --- Events ------------------------------------------------------------------------

class UlmNodeEvents : public testing::Test {
 protected:
  // The parsed tree moves from the local result into the fixture. config is a borrowed pointer
  // into it and is valid only while it is there.
  void SetUp() override {
    ulm::NodeLib::DeliverEvents(); // nothing left from an earlier test
    ulmtest::Loaded l = ulmtest::LoadText("<config><vm>t</vm><vm><name/></vm></config>");
    ASSERT_EQ(l.raised, "");
    tree = std::move(l.tree);
    config = tree.document->AsElementNode()->GetFirstChild()->AsElementNode();
  }
  // Runs while the fixture's tree still exists and leaves the thread's notifier without pending
  // records or deferred objects.
  void TearDown() override { ulm::NodeLib::DeliverEvents(); }
  Tree tree;
  ElementNode *config = nullptr;
};

TEST_F(UlmNodeEvents, AppendingTheLastChildAgainIsOneRemoveAndOneAdd) {
  RecordingListener l;
  tree.document->AddNodeListener(&l);
  Node *last = config->GetLastChild();
  // The node is already the last child, yet the call is not cut short: it is unlinked and linked
  // again, and both steps are reported in one delivery.
  config->AppendChild(last);
  ulm::NodeLib::DeliverEvents();
  ASSERT_EQ(l.deliveries.size(), 1u);
  const std::vector<std::string> want = {"3 config/vm[1] 1 1 0",
                                         "2 config/vm[1] 1 0 0 <vm><name/></vm>"};
  EXPECT_EQ(l.deliveries[0], want);
  EXPECT_EQ(ulmtest::XmlText(config), "<config><vm>t</vm><vm><name/></vm></config>");
  tree.document->RemoveNodeListener(&l);
}

TEST_F(UlmNodeEvents, RecordsEveryKindOfChange) {
  RecordingListener l;
  tree.document->AddNodeListener(&l);
  Node *first = config->GetFirstChild();
  // Turns "t" into "txy", which is reported as position 1, 2 inserted, 0 removed.
  first->AsElementNode()->GetFirstChild()->AsEditableString()->Insert(1, "xy", 2);
  Tree removed(config->RemoveChild(first));
  // After the removal only one vm is left, so the replaced child's path has no index. The numbers
  // 1 0 1 mean one node in, at index 0, one node out.
  Tree replaced(config->ReplaceChild(Element("os"), config->GetFirstChild()));
  config->AttachChild(Element("a"));
  // The detached a stood after os, so its former index is 1.
  Tree detached(config->DetachChild(config->GetLastChild()));
  ulm::NodeLib::DeliverEvents();
  ASSERT_EQ(l.deliveries.size(), 1u);
  const std::vector<std::string> want = {
      "1 config/vm[0] 1 2 0 txy", // the text's element's path
      "3 config/vm[0] 0 1 0",     // the removed node's former index
      "4 config/vm 1 0 1 <os/>",  "6 config/a 1 0 0 <a/>", "5 config/a 1 1 0",
  };
  EXPECT_EQ(l.deliveries[0], want);
  tree.document->RemoveNodeListener(&l);
}

TEST_F(UlmNodeEvents, StopAtTheNearestListenerAndNeverWithoutOne) {
  RecordingListener top, inner;
  tree.document->AddNodeListener(&top);
  // Made with listener support, so it can have listeners of its own below the document's.
  Tree sub(Element("sub", true));
  config->AppendChild(sub.document);
  sub.document->AddNodeListener(&inner);
  sub.document->AsElementNode()->AppendChild(Element("leaf"));
  ulm::NodeLib::DeliverEvents();
  ASSERT_EQ(top.deliveries.size(), 1u);
  // The snapshot was taken when sub was appended, so it shows no leaf although leaf was there by
  // the time of delivery.
  EXPECT_EQ(top.deliveries[0], std::vector<std::string>{"2 config/sub 1 0 0 <sub/>"});
  ASSERT_EQ(inner.deliveries.size(), 1u);
  // The event ends at sub and does not reach top, but its path still starts at the root.
  EXPECT_EQ(inner.deliveries[0], std::vector<std::string>{"2 config/sub/leaf 1 0 0 <leaf/>"});

  // An empty listener list passes the event on.
  sub.document->RemoveNodeListener(&inner);
  sub.document->AsElementNode()->AppendChild(Element("more"));
  // The record for "more" is already queued and still arrives. Only "unseen", added afterwards,
  // finds no listener and leaves no record.
  tree.document->RemoveNodeListener(&top);
  config->AppendChild(Element("unseen"));
  ulm::NodeLib::DeliverEvents();
  EXPECT_EQ(top.deliveries.size(), 2u);
  EXPECT_EQ(top.deliveries[1], std::vector<std::string>{"2 config/sub/more 1 0 0 <more/>"});
  EXPECT_EQ(inner.deliveries.size(), 1u);
  // sub is held by its own Tree as well, so it has to leave config before the trees are destroyed.
  config->RemoveChild(sub.document);
}

TEST_F(UlmNodeEvents, DeliversInTheOrderThatOrderAfterSets) {
  std::vector<std::string> order;
  RecordingListener a(&order, "A"), b(&order, "B");
  tree.document->AddNodeListener(&a);
  tree.document->AddNodeListener(&b);
  config->AppendChild(Element("x"));
  ulm::NodeLib::DeliverEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));

  order.clear();
  config->AppendChild(Element("y"));
  // Called after the change, when both listeners are queued. The places last for one delivery
  // only, so an order must be asked for again each time.
  ulm::NodeLib::GetNotifier()->OrderAfter(&b, &a);
  ulm::NodeLib::DeliverEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
  tree.document->RemoveNodeListener(&a);
  tree.document->RemoveNodeListener(&b);
}

TEST_F(UlmNodeEvents, DeletesDeferredObjectsAtEveryDelivery) {
  ulm::NodeLib::Notifier *n = ulm::NodeLib::GetNotifier();
  Node *loose = Element("gone");
  loose->AsElementNode()->AppendChild(Element("child"));
  // The tree and the listener below now belong to the notifier, so the test must not delete them.
  n->DeferDeleteTree(loose);
  n->DeferDelete(ulm::NodeLib::NewDummyNodeListener());
  ulm::NodeLib::DeliverEvents(); // nothing queued; the sanitizer sees any leak

  RecordingListener stranger;
  // Built by hand around a local array, so that a listener the notifier has no entry for can be
  // passed.
  ulm::NodeLib::NodeListenerList list = {};
  ulm::NodeLib::NodeListener *one[] = {&stranger};
  list.elements = one;
  list.count = 1;
  // The record is never queued; the delivery in TearDown takes it back.
  ulm::NodeLib::NodeEvent *r = n->NewRecord(ulm::NodeLib::NODE_EVENT_NONE);
  ulmtest::Raised raised =
      ulmtest::Raises<ulm::IllegalArgumentException>([&] { n->QueueRegistered(r, &list); });
  EXPECT_TRUE(raised.raised);
  EXPECT_EQ(raised.message.substr(0, 18), "DummyNodeListener@");
}

TEST_F(UlmNodeEvents, DumpsAQueue) {
  class Dumper : public ulm::NodeLib::DummyNodeListener {
   public:
    void NodesChanged(NotifierLink *head) override {
      std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
      ulm::NodeLib::DumpEventQueue(w.get(), "queue", head);
      // Copied, because the writer is gone when this method returns.
      w->GetString(COPY, text);
    }
    String text;
  } dumper;
  tree.document->AddNodeListener(&dumper);
  config->GetFirstChild()->AsElementNode()->GetFirstChild()->AsEditableString()->Delete(0, 1);
  Tree removed(config->RemoveChild(config->GetLastChild()));
  ulm::NodeLib::DeliverEvents();
  std::string text = Str(dumper.text);
  EXPECT_EQ(text.substr(0, 7), "queue:\n");
  // The edit shows the object name of the snapshot, not its text. In the removal line, d1 is the
  // number of nodes and @ 1 the former index.
  EXPECT_NE(text.find("    edit \"config/vm[0]\" e-1: StringNode@"), std::string::npos) << text;
  EXPECT_NE(text.find("    remove \"config/vm[1]\" d1 @ 1\n"), std::string::npos) << text;
  tree.document->RemoveNodeListener(&dumper);
}

// An event climbs 200,000 levels without recursion.
TEST(UlmNodeDeep, DispatchesFromDeepInsideATree) {
  const int kDepth = 200000;
  std::string text;
  for (int i = 0; i < kDepth; i++) {
    text += "<e>";
  }
  text += "x";
  for (int i = 0; i < kDepth; i++) {
    text += "</e>";
  }
  ulmtest::Loaded l = ulmtest::LoadText(text);
  ASSERT_EQ(l.raised, "");
  RecordingListener listener;
  l.tree.document->AddNodeListener(&listener);
  Node *n = l.tree.document;
  // Goes down in a loop as well, so the test itself needs no deep stack. It ends at the text node,
  // which has no children.
  while (n->AsElementNode()->GetFirstChild() != nullptr) {
    n = n->AsElementNode()->GetFirstChild();
  }
  n->AsEditableString()->Insert(0, "y", 1);
  ulm::NodeLib::DeliverEvents();
  ASSERT_EQ(listener.deliveries.size(), 1u);
  // "1 ", the path e/e/.../e, " 0 1 0", " yx"
  EXPECT_EQ(listener.deliveries[0][0].size(), 2 + ((size_t)kDepth * 2 - 1) + 6 + 3);
  l.tree.document->RemoveNodeListener(&listener);
}

} // namespace
