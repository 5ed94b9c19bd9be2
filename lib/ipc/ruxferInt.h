// Inside the message layer: the row definitions of the table, parsed formats,
// marshalling and unmarshalling (the parser of what peers send), and the entry
// points that the peer layer calls.
#pragma once

#include <vector>

#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxfer.h"

struct RUXferRowDef {
  int number;
  const char *name;
  RUXferKind kind;
  uint32 roleSet;
  const char *format; // NULL: no arguments
  uint32 typeSet;
  Bool destinationRequired;
};

// The protocol's rows, by rising number.
const RUXferRowDef *RUXferTable_Rows(int *count);

// One pair of a format; an array pair and its count pair are one unit.
struct RUXferUnit {
  char type;
  uint8 array;
  uint8 output;
};

struct RUXferFormat {
  int count;
  RUXferUnit unit[RUXFER_MAX_VALUES];
  int words; // argument words of the calling model
};

// Parses text as an input part (outputs FALSE: only ">" and "*" pairs) or an
// output part; FALSE when it breaks the grammar, uses more than wordBudget
// argument words or has more than RUXFER_MAX_VALUES pairs.
Bool RUXferParseFormat(const char *text, Bool outputs, int wordBudget, RUXferFormat *format);

// Values decoded from a payload, with the storage they point into besides the
// payload itself: string tables and aligned copies of arrays.
struct RUXferDecoded {
  RUXferValues values;
  std::vector<std::vector<const char *>> stringTables;
  std::vector<std::vector<uint64>> alignedCopies;
};

// Decodes all length bytes of data by the format; FALSE when they do not fit
// it exactly. Nothing is read beyond data + length, and every count and length
// is checked against the bytes left before anything is made for it.
Bool RUXferUnmarshal(const RUXferFormat *format, const uint8 *data, uint32 length,
                     RUXferDecoded *decoded);
// Encodes the values into the payload of *m, growing it; FALSE (and *m as it
// was grown so far) when the payload would exceed IPC_MAX_PAYLOAD.
Bool RUXferMarshal(const RUXferFormat *format, const RUXferValues *values, IPCMessageBuffer **m,
                   uint32 *length);

// The table's life, tied to the layer's (IPC_Init, IPC_Free).
void RUXferTableCreate(void);
void RUXferTableFree(void);
// Every message read from a socket comes here.
void RUXferReceiveMessage(IPCMessageBuffer *m);
// Drops the messages of a record that is being freed from the receive queue.
void RUXferDropMessagesOf(IPCThread *peer);
void RUXferDumpMessage(const char *reason, IPCMessageBuffer *m);
// The number of messages in the receive queue, for the tests.
int RUXferQueueLength(void);
