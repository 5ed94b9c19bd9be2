// Change notification for node trees. A structural change or a text edit raises
// an event at a node; the event travels up to the nearest node that has
// listeners and becomes a record there, with the changed node's paths and a copy
// of it, queued for each of that node's listeners in the thread's notifier.
// Nothing is handed over until the thread asks: DeliverEvents calls each
// listener once with its whole queue.
//
// Each thread has its own notifier, made on first use and freed when the thread
// ends; records never cross threads. Entries, links and records are pooled and
// reused, so steady notification allocates only the copies and path texts.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace NodeLib {

enum {
  NODE_EVENT_NONE = 0,
  NODE_EVENT_EDIT = 1,    // a text node edited
  NODE_EVENT_ADD = 2,     // AppendChild, InsertBefore, InsertAfter
  NODE_EVENT_REMOVE = 3,  // RemoveChild
  NODE_EVENT_REPLACE = 4, // ReplaceChild
  NODE_EVENT_DETACH = 5,  // DetachChild
  NODE_EVENT_ATTACH = 6,  // AttachChild
};

// An event as raised, and the record queued for listeners.
//   edit:    paths of the text node before the change; node the text node;
//            snapshot a copy after it; number1 position, number2 bytes
//            inserted, number3 bytes removed.
//   add, attach: paths of the added node after the change; node it; snapshot a
//            copy; number1 the count.
//   remove, detach: paths of the removed node before the change; node the
//            former parent; no snapshot; number1 the removed node's former
//            index among its siblings; number2 the count.
//   replace: paths of the old node; node the new one; snapshot a copy of it;
//            number1 1, number2 its index among its siblings, number3 1.
struct NodeEvent {
  int32 kind = NODE_EVENT_NONE;
  StringLib::String path;
  StringLib::String altPath;
  Node *node = nullptr;
  Node *snapshot = nullptr; // the record's own, released with it
  int32 number1 = 0;
  int32 number2 = 0;
  int32 number3 = 0;
};

class Notifier;

// One record in a listener's queue. A queue is a ring of links through its
// head link, which holds no record.
struct NotifierLink {
  NodeEvent *record;
  NotifierLink *next;
  NotifierLink *previous;
  Notifier *notifier;
};

class NodeListener : public virtual Interface {
 public:
  // The listener got its place in the delivery order of this cycle.
  virtual void Attached(Notifier *notifier) = 0;
  // Every record queued for the listener since the last delivery, through the
  // head link of its queue. The links and records are the notifier's.
  virtual void NodesChanged(NotifierLink *head) = 0;
};

// Does nothing; "DummyNodeListener".
class DummyNodeListener : public virtual NodeListener {
 public:
  void ToString(StringLib::String &out) override;
  void Attached(Notifier *notifier) override;
  void NodesChanged(NotifierLink *head) override;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues record for each listener of the list, giving a listener met for
  // the first time in this cycle its place at the end of the order.
  virtual void Queue(NodeEvent *record, const NodeListenerList *listeners) = 0;
  // Delivery reaches first before second: second's place moves directly after
  // first's when first's comes later; a second without a place gets one at the
  // end.
  virtual void OrderAfter(NodeListener *first, NodeListener *second) = 0;
  // As Queue, but a listener without a place raises IllegalArgumentException
  // with the listener's text form; those before it have the record already.
  virtual void QueueRegistered(NodeEvent *record, const NodeListenerList *listeners) = 0;
  // Deletes the object at the end of the next delivery.
  virtual void DeferDelete(Interface *object) = 0;
  // The subtree, children before their parent.
  virtual void DeferDeleteTree(Node *node) = 0;
  // Hands every queue to its listener, then recycles the cycle's links,
  // places and records and deletes the deferred objects.
  virtual void Deliver() = 0;
  // A record of kind from the pool, in use until the end of the next delivery.
  virtual NodeEvent *NewRecord(int32 kind) = 0;
  // Drops a handled record from its queue.
  virtual void Consume(NotifierLink *link) = 0;
};

// This thread's notifier.
Notifier *GetNotifier();
// Deliver on this thread's notifier.
void DeliverEvents();
// A new DummyNodeListener, the caller's.
NodeListener *NewDummyNodeListener();
// The queue as text, for debugging: the title and ":", then per record four
// blanks, the kind's name, the path in double quotes and the numbers.
void DumpEventQueue(IO::Writer *writer, const char *title, NotifierLink *head);

} // namespace NodeLib
} // namespace ulm
