// A reader over the text of a node subtree: the texts of its leaves in document
// order (character data, CDATA and comment texts, the values of named leaves),
// so that anything that reads a reader can take a document's or an element's
// character content without building a string first. Elements with children
// give nothing of their own; leaves with an empty text are skipped.
//
// The reader borrows the tree, which must stay unchanged and alive while it is
// read. One thread uses a reader at a time.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace NodeLib {

class NodeReader : public IO::ReaderImpl {
 public:
  // name is copied (null: no name).
  NodeReader(const char *name, Node *root);
  NodeReader(const NodeReader &) = delete;
  NodeReader &operator=(const NodeReader &) = delete;
  ~NodeReader() override;

  // "NodeReader".
  void ToString(StringLib::String &out) override;
  // At most length bytes of the current leaf, at least 1; -1 once every leaf
  // has been read, and ever after. A length of 0 or less reads nothing and
  // returns 0.
  int32 Read(void *buffer, int32 length) override;
  // Does nothing: the rest can still be read.
  void Close() override;

 private:
  // Moves to the next leaf with text; FALSE when none is left.
  Bool NextPiece();

  Node *root;
  Node *next;        // where the next leaf is sought; null at the end
  IO::Reader *piece; // over pieceText, or null
  StringLib::String pieceText;
};

// A new NodeReader over root's subtree; the caller deletes it.
IO::Reader *NewNodeReader(const char *name, Node *root);

} // namespace NodeLib
} // namespace ulm
