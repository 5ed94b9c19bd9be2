// What the error table's tests read of it: the rows themselves, in their order.
#pragma once

#include <cstddef>

#include "apps/lib/quillon/quillonError.h"

struct QuillonErrorRow {
  uint32 code;
  const char *message; // a message literal
};

const QuillonErrorRow *QuillonErrorInt_Table(size_t *count);
