// The node reader walks the subtree without a stack: down first children to a
// leaf, then up to the first node with a next sibling, never above the root.
#include "lib/ulm/ulmNodeReader.h"

namespace ulm {
namespace NodeLib {

using StringLib::String;

NodeReader::NodeReader(const char *readerName, Node *root)
    : root(root), next(root), piece(nullptr) {
  name.Assign(StringLib::COPY, readerName, StringLib::Length(readerName));
}

NodeReader::~NodeReader() {
  Delete(piece);
}

void NodeReader::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "NodeReader");
}

Bool NodeReader::NextPiece() {
  while (next != nullptr) {
    Node *leaf = next;
    while (leaf->AsElementNode()->GetFirstChild() != nullptr) {
      leaf = leaf->AsElementNode()->GetFirstChild();
    }
    // Advance before reading, so that the walk goes on past an empty leaf.
    next = nullptr;
    for (Node *up = leaf; up != root && up != nullptr; up = up->AsElementNode()->GetParent()) {
      if (up->AsElementNode()->GetNextSibling() != nullptr) {
        next = up->AsElementNode()->GetNextSibling();
        break;
      }
    }
    leaf->GetValue(pieceText);
    if (!pieceText.IsEmpty()) {
      piece = IO::NewStringReader(pieceText);
      return TRUE;
    }
  }
  return FALSE;
}

int32 NodeReader::Read(void *buffer, int32 length) {
  if (length <= 0) {
    return 0;
  }
  for (;;) {
    if (piece != nullptr) {
      int32 n = piece->Read(buffer, length);
      if (n > 0) {
        return n;
      }
      Delete(piece);
      piece = nullptr;
      pieceText.Clear();
    }
    if (!NextPiece()) {
      return -1;
    }
  }
}

void NodeReader::Close() {}

IO::Reader *NewNodeReader(const char *name, Node *root) {
  return new NodeReader(name, root);
}

} // namespace NodeLib
} // namespace ulm
