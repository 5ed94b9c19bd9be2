// The events of the node tree and the per-thread notifier that queues them for
// listeners. An event climbs from the node that raised it to the nearest node
// with a listener, in a loop; there the record is built and queued under that
// node's lock, which is the only lock held.
//
// During a delivery the entries are taken off the list one by one before their
// listener is called. A record raised meanwhile for a listener whose turn has
// not come reaches it in the same delivery; one for a listener already called
// waits for the next delivery.
#include "lib/ulm/ulmNotifier.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "lib/ulm/ulmFormat.h"
#include "lib/ulm/ulmInt.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmThread.h"

namespace ulm {
namespace NodeLib {

using StringLib::String;

// --- DummyNodeListener ----------------------------------------------------------

void DummyNodeListener::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "DummyNodeListener");
}

void DummyNodeListener::Attached(Notifier *) {}

void DummyNodeListener::NodesChanged(NotifierLink *) {}

// The caller owns the result and may pass it on to DeferDelete.
NodeListener *NewDummyNodeListener() {
  return new DummyNodeListener();
}

// --- NotifierImpl ---------------------------------------------------------------

namespace {

// One listener's place in a cycle, with the records waiting for it. An entry is in one ring at
// most; between uses it waits on the free list without a listener or queue.
struct NotifierEntry {
  NodeListener *listener;
  // The ring of links starts and ends at this one, whose record is null.
  NotifierLink *queue; // head link
  NotifierEntry *next;
  NotifierEntry *previous;
};

// A ring of entries through a head entry that holds no listener.
struct NotifierRing {
  NotifierEntry head;
  // The head points to itself, so linking and unlinking need no special case for an empty ring.
  NotifierRing() { head = {nullptr, nullptr, &head, &head}; }
  // A copied head would still point into the ring it was copied from.
  NotifierRing(const NotifierRing &) = delete;
  NotifierRing &operator=(const NotifierRing &) = delete;
  Bool IsEmpty() const { return head.next == &head; }
  // Returns null for a listener without an entry. The search is linear.
  NotifierEntry *Find(NodeListener *listener) {
    for (NotifierEntry *e = head.next; e != &head; e = e->next) {
      if (e->listener == listener) {
        return e;
      }
    }
    return nullptr;
  }
  void PushBack(NotifierEntry *e) { InsertAfter(e, head.previous); }
  // The neighbour behind where is read before where->next changes; the other order would lose the
  // rest of the ring.
  void InsertAfter(NotifierEntry *e, NotifierEntry *where) {
    e->previous = where;
    e->next = where->next;
    where->next->previous = e;
    where->next = e;
  }
  // Leaves the entry linked to itself, so unlinking it a second time changes nothing.
  static void Unlink(NotifierEntry *e) {
    e->previous->next = e->next;
    e->next->previous = e->previous;
    e->next = e->previous = e;
  }
};

// Queues records per listener and hands them out in Deliver. A record moves from the free list to
// inUse and back, and may sit in the queues of several listeners at once, each through a link of
// its own. Entries, links and records are reused; the all... vectors own them, while the free
// lists and rings only point to them.
class NotifierImpl : public Notifier {
 public:
  NotifierImpl() = default;
  NotifierImpl(const NotifierImpl &) = delete;
  NotifierImpl &operator=(const NotifierImpl &) = delete;
  ~NotifierImpl() override;

  void Queue(NodeEvent *record, const NodeListenerList *listeners) override;
  void OrderAfter(NodeListener *first, NodeListener *second) override;
  void QueueRegistered(NodeEvent *record, const NodeListenerList *listeners) override;
  void DeferDelete(Interface *object) override;
  void DeferDeleteTree(Node *node) override;
  void Deliver() override;
  NodeEvent *NewRecord(int32 kind) override;
  void Consume(NotifierLink *link) override;

 private:
  NotifierLink *NewLink(NodeEvent *record);
  void FreeLink(NotifierLink *link);
  // The entry of listener in the ring that takes its records now, or null.
  NotifierEntry *FindEntry(NodeListener *listener);
  NotifierEntry *MakeEntry(NodeListener *listener);
  void Append(NotifierEntry *entry, NodeEvent *record);
  void FreeQueue(NotifierLink *head);
  void EmptyRecord(NodeEvent *record);

  // Listeners in the order they will be called, normally that of their first record.
  NotifierRing entries;
  std::vector<NotifierEntry *> freeEntries;
  std::vector<NotifierLink *> freeLinks;
  std::vector<NodeEvent *> freeRecords;
  std::vector<NodeEvent *> inUse; // made since the last delivery
  // Owned from the moment they are added, deleted at the next delivery that gets that far or with
  // the notifier.
  std::vector<Interface *> deferred;
  // Everything ever made, freed with the notifier.
  std::vector<std::unique_ptr<NotifierEntry>> allEntries;
  std::vector<std::unique_ptr<NotifierLink>> allLinks;
  std::vector<std::unique_ptr<NodeEvent>> allRecords;
  // While a delivery runs: the listeners already called and the places of
  // those that receive records again before it ends.
  Bool delivering = FALSE;
  std::vector<NodeListener *> called;
  NotifierRing nextCycle;
};

// Records on the free list were emptied when they got there, so only those still in use can hold a
// snapshot to release.
NotifierImpl::~NotifierImpl() {
  for (NodeEvent *r : inUse) {
    EmptyRecord(r);
  }
  for (Interface *object : deferred) {
    delete object;
  }
}

// Gives a link that points to itself. With a null record it serves as the head of an empty queue,
// otherwise it is ready for Append.
NotifierLink *NotifierImpl::NewLink(NodeEvent *record) {
  NotifierLink *link;
  if (!freeLinks.empty()) {
    link = freeLinks.back();
    freeLinks.pop_back();
  } else {
    allLinks.emplace_back(new NotifierLink());
    link = allLinks.back().get();
  }
  *link = {record, link, link, this};
  return link;
}

// Only the record is cleared; next and previous keep their values until NewLink uses the link
// again.
void NotifierImpl::FreeLink(NotifierLink *link) {
  link->record = nullptr;
  freeLinks.push_back(link);
}

// A listener whose NodesChanged is running is in neither ring at first, since Deliver has unlinked
// its entry. Its first new record then finds nothing here and leads to a second entry in
// nextCycle.
NotifierEntry *NotifierImpl::FindEntry(NodeListener *listener) {
  NotifierEntry *e = entries.Find(listener);
  if (e == nullptr && delivering) {
    e = nextCycle.Find(listener);
  }
  return e;
}

// To be called only after FindEntry found nothing, or the listener would have two queues.
NotifierEntry *NotifierImpl::MakeEntry(NodeListener *listener) {
  NotifierEntry *e;
  if (!freeEntries.empty()) {
    e = freeEntries.back();
    freeEntries.pop_back();
  } else {
    allEntries.emplace_back(new NotifierEntry());
    e = allEntries.back().get();
  }
  e->listener = listener;
  e->queue = NewLink(nullptr);
  // A listener already called in this delivery goes to nextCycle. In entries it would be called
  // again at once, and one that changes the tree whenever it is called would keep Deliver from
  // ending.
  Bool again = delivering && std::find(called.begin(), called.end(), listener) != called.end();
  (again ? nextCycle : entries).PushBack(e);
  // Comes after the entry is linked, so that a listener can already call OrderAfter from Attached.
  // The record that caused the entry is not in the queue yet, and when Dispatch led here the
  // node's lock is held.
  listener->Attached(this);
  return e;
}

// Adds at the end, just before the head, so a listener sees its records in the order they were
// raised. The old last link must be reached through head->previous before that pointer is
// overwritten.
void NotifierImpl::Append(NotifierEntry *entry, NodeEvent *record) {
  NotifierLink *head = entry->queue;
  NotifierLink *link = NewLink(record);
  link->previous = head->previous;
  link->next = head;
  head->previous->next = link;
  head->previous = link;
}

// Frees the links and the head but leaves the records alone, because other listeners' queues may
// still refer to them.
void NotifierImpl::FreeQueue(NotifierLink *head) {
  NotifierLink *link = head->next;
  while (link != head) {
    NotifierLink *next = link->next;
    FreeLink(link);
    link = next;
  }
  FreeLink(head);
}

// Puts back the state of a new record. NewRecord sets nothing but the kind and Dispatch fills only
// the fields its kind uses, so an addition has 0 in number2 and number3 only because of this.
void NotifierImpl::EmptyRecord(NodeEvent *record) {
  record->kind = NODE_EVENT_NONE;
  record->path.Clear();
  record->altPath.Clear();
  record->node = nullptr;
  if (record->snapshot != nullptr) {
    record->snapshot->Release();
    record->snapshot = nullptr;
  }
  record->number1 = record->number2 = record->number3 = 0;
}

// All listeners in the list share the one record; none gets a copy.
void NotifierImpl::Queue(NodeEvent *record, const NodeListenerList *listeners) {
  for (int32 i = 0; i < listeners->count; i++) {
    NodeListener *l = listeners->elements[i];
    NotifierEntry *e = FindEntry(l);
    // MakeEntry runs only for a listener's first record in a cycle.
    Append(e != nullptr ? e : MakeEntry(l), record);
  }
}

// Unlike Queue, this makes no entries. It raises at the first listener without one, and by then
// those before it in the list have the record.
void NotifierImpl::QueueRegistered(NodeEvent *record, const NodeListenerList *listeners) {
  for (int32 i = 0; i < listeners->count; i++) {
    NodeListener *l = listeners->elements[i];
    NotifierEntry *e = FindEntry(l);
    if (e == nullptr) {
      String text;
      l->ToString(text);
      throw new IllegalArgumentException(text);
    }
    Append(e, record);
  }
}

// Moves second directly behind first for the coming delivery: with the ring a, b, OrderAfter(b, a)
// gives b, a. A second that has no entry gets one with an empty queue, at the back, and will be
// called even if no record follows.
void NotifierImpl::OrderAfter(NodeListener *first, NodeListener *second) {
  NotifierEntry *s = entries.Find(second);
  if (s == nullptr) {
    if (FindEntry(second) == nullptr) {
      MakeEntry(second);
    }
    return;
  }
  // Searches only behind s. If first is not there, it either comes earlier already or has no
  // entry, and the order stays.
  for (NotifierEntry *e = s->next; e != &entries.head; e = e->next) {
    if (e->listener == first) {
      NotifierRing::Unlink(s);
      entries.InsertAfter(s, e);
      return;
    }
  }
}

// Takes over the object. It stays usable until a delivery deletes it.
void NotifierImpl::DeferDelete(Interface *object) {
  deferred.push_back(object);
}

void NotifierImpl::DeferDeleteTree(Node *node) {
  // Children before their parent, in document order, without recursion.
  Node *n = node;
  // Starts at the first leaf, as nothing may be deferred before its own children. For a with
  // children b and d, and c inside b, the order is c, b, d, a.
  while (n->AsElementNode()->GetFirstChild() != nullptr) {
    n = n->AsElementNode()->GetFirstChild();
  }
  for (;;) {
    // For the root both stay null, which keeps the walk from moving on to siblings or a parent
    // outside the tree being deleted.
    Node *next = n == node ? nullptr : n->AsElementNode()->GetNextSibling();
    Node *up = n == node ? nullptr : n->AsElementNode()->GetParent();
    DeferDelete(n);
    if (n == node) {
      return;
    }
    if (next != nullptr) {
      n = next;
      // A sibling may have children too, so its first leaf comes next.
      while (n->AsElementNode()->GetFirstChild() != nullptr) {
        n = n->AsElementNode()->GetFirstChild();
      }
    } else {
      n = up;
    }
  }
}

void NotifierImpl::Deliver() {
  // A call made by a listener during a delivery skips the queues and only deletes the deferred
  // objects.
  if (!inUse.empty() && !delivering) {
    std::vector<NodeEvent *> cycle;
    // Records made by listeners from here on land in the emptied inUse. They are therefore not
    // recycled with this cycle and stay intact for listeners that get them at the next delivery.
    cycle.swap(inUse);
    delivering = TRUE;
    // The first entry is looked up anew each time, since a listener may add entries or move them
    // while it is being called.
    while (!entries.IsEmpty()) {
      NotifierEntry *e = entries.head.next;
      // Unlinked before the call, so that records raised by the listener itself go to a fresh
      // entry and not to the queue it is walking through.
      NotifierRing::Unlink(e);
      called.push_back(e->listener);
      try {
        e->listener->NodesChanged(e->queue);
      } catch (...) {
        // The rest of the cycle stays for a later delivery.
        entries.InsertAfter(e, &entries.head);
        // Listeners called before the failure may have gained new records. Their entries go behind
        // those not yet called, and the failing listener keeps the first place with whatever is
        // left in its queue.
        while (!nextCycle.IsEmpty()) {
          NotifierEntry *n = nextCycle.head.next;
          NotifierRing::Unlink(n);
          entries.PushBack(n);
        }
        // The remaining queues still refer to these records, so they are kept and not emptied.
        // They also make inUse non-empty, without which the next Deliver would skip the queues.
        inUse.insert(inUse.begin(), cycle.begin(), cycle.end());
        called.clear();
        delivering = FALSE;
        // Deferred objects are not deleted on this way out; they wait for the next delivery.
        throw;
      }
      // Links the listener consumed have left the ring already, so none is put on the free list
      // twice.
      FreeQueue(e->queue);
      e->queue = nullptr;
      e->listener = nullptr;
      freeEntries.push_back(e);
    }
    // These entries open the next delivery, in the order in which they were made.
    while (!nextCycle.IsEmpty()) {
      NotifierEntry *n = nextCycle.head.next;
      NotifierRing::Unlink(n);
      entries.PushBack(n);
    }
    called.clear();
    delivering = FALSE;
    // Done only after the last listener was called, because one record can be in many queues.
    for (NodeEvent *r : cycle) {
      EmptyRecord(r);
      freeRecords.push_back(r);
    }
  }
  std::vector<Interface *> objects;
  // Swapped out first, so that an object deferred by one of the destructors goes to the next
  // delivery and does not change the vector being walked.
  objects.swap(deferred);
  for (Interface *object : objects) {
    delete object;
  }
}

// The record counts as in use from here on, even if it is never queued, so the next complete
// delivery takes it back.
NodeEvent *NotifierImpl::NewRecord(int32 kind) {
  NodeEvent *r;
  if (!freeRecords.empty()) {
    r = freeRecords.back();
    freeRecords.pop_back();
  } else {
    allRecords.emplace_back(new NodeEvent());
    r = allRecords.back().get();
  }
  inUse.push_back(r);
  r->kind = kind;
  return r;
}

// Lets a listener take a link out of its queue. The record itself lives on for the others.
void NotifierImpl::Consume(NotifierLink *link) {
  // A link that was just consumed also has no record, so consuming it again does nothing while it
  // is on the free list.
  if (link->record == nullptr) {
    return; // a head link
  }
  link->previous->next = link->next;
  link->next->previous = link->previous;
  FreeLink(link);
}

// Each thread has its own queues, so they need no lock, and a record is delivered only by the
// thread that made the change.
thread_local std::unique_ptr<NotifierImpl> threadNotifier;

} // namespace

Notifier *GetNotifier() {
  if (!threadNotifier) {
    threadNotifier.reset(new NotifierImpl());
  }
  return threadNotifier.get();
}

void DeliverEvents() {
  GetNotifier()->Deliver();
}

// --- Raising and routing events ---------------------------------------------------

void ElementNode::NotifyEdit(NodePaths &paths, int32 position, int32 inserted, int32 removed) {
  // Only carries the values to Dispatch. A record from the notifier is taken once a listener has
  // been found.
  NodeEvent event;
  event.kind = NODE_EVENT_EDIT;
  // The paths are moved, so the caller's are not to be used afterwards.
  event.path = std::move(paths.path);
  event.altPath = std::move(paths.altPath);
  event.number1 = position;
  event.number2 = inserted;
  event.number3 = removed;
  Dispatch(event, this);
}

// Needs no paths from the caller: the child is in place already, and Dispatch works them out only
// if somebody listens.
void ElementNode::NotifyAdd(Node *child, int32 count) {
  NodeEvent event;
  event.kind = NODE_EVENT_ADD;
  event.number1 = count;
  Dispatch(event, child);
}

void ElementNode::NotifyAttach(Node *child, int32 count) {
  NodeEvent event;
  event.kind = NODE_EVENT_ATTACH;
  event.number1 = count;
  Dispatch(event, child);
}

// The child has left the tree, so its paths must have been computed beforehand. Its former index
// is found through formerPrevious, which is null for a first child.
void ElementNode::NotifyRemove(NodePaths &paths, Node *formerPrevious, int32 count) {
  NodeEvent event;
  event.kind = NODE_EVENT_REMOVE;
  event.path = std::move(paths.path);
  event.altPath = std::move(paths.altPath);
  event.node = this;
  event.number2 = count;
  Dispatch(event, formerPrevious);
}

void ElementNode::NotifyDetach(NodePaths &paths, Node *formerPrevious, int32 count) {
  NodeEvent event;
  event.kind = NODE_EVENT_DETACH;
  event.path = std::move(paths.path);
  event.altPath = std::move(paths.altPath);
  event.node = this;
  event.number2 = count;
  Dispatch(event, formerPrevious);
}

// The paths are those of the child that was replaced, while the new child, already linked, gives
// the index and the snapshot.
void ElementNode::NotifyReplace(NodePaths &paths, Node *newChild, int32 inserted, int32 removed) {
  NodeEvent event;
  event.kind = NODE_EVENT_REPLACE;
  event.path = std::move(paths.path);
  event.altPath = std::move(paths.altPath);
  event.number1 = inserted;
  event.number3 = removed;
  Dispatch(event, newChild);
}

// The former index of a removed child whose previous sibling was previous.
static int32 NodeRemovedIndex(Node *parent, Node *previous) {
  if (previous == nullptr) {
    return 0;
  }
  // Starts at 1 to count previous itself. If c is removed from a, b, c, then previous is b, the
  // loop passes a, and the result is 2.
  int32 n = 1;
  for (Node *c = parent->AsElementNode()->GetFirstChild(); c != nullptr && c != previous;
       c = c->AsElementNode()->GetNextSibling()) {
    n++;
  }
  return n;
}

// The number of children of parent before stop (all of them for null).
static int32 NodeCountBefore(Node *parent, Node *stop) {
  int32 n = 0;
  for (Node *c = parent->AsElementNode()->GetFirstChild(); c != nullptr && c != stop;
       c = c->AsElementNode()->GetNextSibling()) {
    n++;
  }
  return n;
}

// Looks upwards from this node for the first one with listeners and queues a single record there.
// What subject means depends on the kind: the edited, added or new node, but the former previous
// sibling, possibly null, for a removal or detachment.
void ElementNode::Dispatch(NodeEvent &event, Node *subject) {
  for (ElementNode *x = this; x != nullptr;
       x = x->parent != nullptr ? x->parent->AsElementNode() : nullptr) {
    // Nodes without a lock have no listener support and are passed over.
    if (x->lock == nullptr) {
      continue;
    }
    // Held until the record is queued, also when building it fails.
    ThreadLib::MutexHold held(x->lock);
    // The count is read under the lock. Going on to the parent releases it first, so two locks are
    // never held together.
    if (x->listeners->count == 0) {
      continue;
    }
    // If a step below raises, the record stays in inUse without being queued, and a later delivery
    // recycles it.
    NodeEvent *r = GetNotifier()->NewRecord(event.kind);
    switch (event.kind) {
    case NODE_EVENT_EDIT:
      // The paths can be moved out of event because the loop ends after this one record.
      r->path = std::move(event.path);
      r->altPath = std::move(event.altPath);
      r->node = subject;
      // The node may change again before the delivery, so listeners get a copy of its present
      // state.
      r->snapshot = subject->Clone();
      r->number1 = event.number1;
      r->number2 = event.number2;
      r->number3 = event.number3;
      break;
    case NODE_EVENT_ADD:
    case NODE_EVENT_ATTACH: {
      NodePaths paths;
      ComputePaths(subject, paths);
      r->path = std::move(paths.path);
      r->altPath = std::move(paths.altPath);
      r->node = subject;
      r->snapshot = subject->Clone();
      r->number1 = event.number1;
      break;
    }
    case NODE_EVENT_REMOVE:
    case NODE_EVENT_DETACH:
      // Here event.node is the former parent and subject the sibling before the gap.
      r->number1 = NodeRemovedIndex(event.node, subject);
      r->path = std::move(event.path);
      r->altPath = std::move(event.altPath);
      r->node = event.node;
      r->number2 = event.number2;
      break;
    case NODE_EVENT_REPLACE:
      // The new child has taken the old one's place, so the children before it give the index of
      // both.
      r->number2 = NodeCountBefore(subject->AsElementNode()->GetParent(), subject);
      r->path = std::move(event.path);
      r->altPath = std::move(event.altPath);
      r->node = subject;
      r->snapshot = subject->Clone();
      r->number1 = event.number1;
      r->number3 = event.number3;
      break;
    default:
      break;
    }
    GetNotifier()->Queue(r, x->listeners);
    // Listeners further up are not told.
    return;
  }
}

// --- Dumping a queue --------------------------------------------------------------

void DumpEventQueue(IO::Writer *writer, const char *title, NotifierLink *head) {
  // Indexed by the kind of event, so the order has to follow the NODE_EVENT constants.
  static const char *const kNames[] = {"none",    "edit",   "add",   "remove",
                                       "replace", "detach", "attach"};
  IO::Format(writer, IO::CStringArg(title), IO::CStringArg(":"), IO::StringArg(NEWLINE));
  for (NotifierLink *link = head->next; link != head; link = link->next) {
    NodeEvent *r = link->record;
    // A kind outside the table is printed as "none" instead of reading past its end.
    const char *name = r->kind >= 0 && r->kind <= NODE_EVENT_ATTACH ? kNames[r->kind] : "none";
    IO::Format(writer, IO::CStringArg("    "), IO::CStringArg(name), IO::CStringArg(" \""),
               IO::StringArg(r->path), IO::CStringArg("\" "));
    switch (r->kind) {
    case NODE_EVENT_EDIT:
      // Two characters inserted print as "e+2", one deleted as "e-1", and both in one edit as
      // "e+2-1".
      if (r->number3 == 0) {
        IO::Format(writer, IO::CStringArg("e+"), IO::IntArg(r->number2), IO::CStringArg(": "),
                   IO::ObjectArg(r->snapshot));
      } else if (r->number2 == 0) {
        IO::Format(writer, IO::CStringArg("e-"), IO::IntArg(r->number3), IO::CStringArg(": "),
                   IO::ObjectArg(r->snapshot));
      } else {
        IO::Format(writer, IO::CStringArg("e+"), IO::IntArg(r->number2), IO::CStringArg("-"),
                   IO::IntArg(r->number3), IO::CStringArg(": "), IO::ObjectArg(r->snapshot));
      }
      break;
    case NODE_EVENT_ADD:
    case NODE_EVENT_ATTACH:
      IO::Format(writer, IO::CStringArg("i"), IO::IntArg(r->number1), IO::CStringArg(": "),
                 IO::ObjectArg(r->snapshot));
      break;
    case NODE_EVENT_REMOVE:
    case NODE_EVENT_DETACH:
      // The number of nodes comes first, then the former index: "d1 @ 1".
      IO::Format(writer, IO::CStringArg("d"), IO::IntArg(r->number2), IO::CStringArg(" @ "),
                 IO::IntArg(r->number1));
      break;
    case NODE_EVENT_REPLACE:
      // Prints the nodes put in and taken out, such as "r+1-1"; the index in number2 is left out.
      IO::Format(writer, IO::CStringArg("r+"), IO::IntArg(r->number1), IO::CStringArg("-"),
                 IO::IntArg(r->number3), IO::CStringArg(": "), IO::ObjectArg(r->snapshot));
      break;
    default:
      IO::Format(writer, IO::CStringArg("???"));
      break;
    }
    IO::Format(writer, IO::StringArg(NEWLINE));
  }
}

} // namespace NodeLib
} // namespace ulm
