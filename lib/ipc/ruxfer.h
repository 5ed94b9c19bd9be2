// The IPC message layer over the peers of lib/ipc/ipc.h: the table of the
// protocol's message numbers with their kinds, permissions and argument
// formats; marshalling; posts, calls that wait for their reply; the receive
// queue and the dispatch of incoming messages to registered handlers.
//
// A format is a sequence of pairs, a direction and a type:
//   directions  ">" input, "<" or "|" output, "*" input array, "&" or "$"
//               output array; the first output pair opens the output part
//   types       "d" int32, "a" byte, "l" int64, "f" double, "s" string,
//               "b" buffer, "." record, "v" nothing
// An array pair is followed by its count, a "d" pair ("*s>d", "&l<d"). A
// message whose format has an output part is a call: it is answered by a reply.
//
// The wire keeps 32-bit slots, but the calling side is typed (docs/64bit.md
// rule 1): RUXfer_Send reads its arguments by the row's format, and handlers
// get a typed vector. Arguments of RUXfer_Send, in format order:
//   ">d" int32   ">a" int (its low byte is sent)   ">l" int64 (pass an int64)
//   ">f" double  ">s" const char * (NULL allowed)  ">b" const void *, int32 length
//   "*T>d" const T *elements, int32 count (T: int32, uint8 for "a", int64,
//        double, const char * for "s")
//   ">." const char *format, const RUXferValues *fields
// then one pointer per output, where the reply is stored:
//   "<d" int32 *  "<a" int8 *  "<l" int64 *  "<f" double *  "<s" char **
//   "<b" void **, int32 *     "&T<d" T **elements, int32 *count
// Strings, buffers and arrays that a reply brings are new allocations that
// the caller frees (free(); for a string array each element, then the array).
// A call whose reply does not come leaves its outputs as they were.
#pragma once

#include <initializer_list>

#include "lib/ipc/ipc.h"
#include "lib/misc/basicTypes.h"

#define RUXFER_MAX_MESSAGES 1024 // numbers 1 to 1023
#define RUXFER_MAX_WORDS 16      // argument words of a row, inputs and outputs
#define RUXFER_MAX_VALUES 16

typedef enum RUXferKind {
  RUXFER_POST = 4753,        // handled from the queue; never answered
  RUXFER_UNSAFE_CALL = 4754, // handled from the queue; its handler may wait
  RUXFER_SAFE_CALL = 4755,   // handled at once, also while this process waits
} RUXferKind;

// One value of a message: an input for a handler, or an output it fills. An
// array and its count pair are one value.
struct RUXferValue {
  char type;                  // the pair's type
  Bool array;                 // an array with its count
  int32 i;                    // "d"; "a" (an input sign-extended from its byte)
  int64 l;                    // "l"
  double f;                   // "f"
  const char *s;              // "s": NULL for no string
  const void *data;           // "b": the bytes; arrays: the elements; ".": the encoded fields
  int32 count;                // "b": the length; arrays: the count; ".": the fields' bytes
  const char *format;         // ".": the record's format
  const RUXferValues *fields; // ".": on the sending side, the record's values
};

// Inputs point into the received message and live as long as the handler
// runs. A handler's outputs stay the handler's: the reply is built from them
// when it returns.
struct RUXferValues {
  int count;
  RUXferValue v[RUXFER_MAX_VALUES];
};

// One value of each kind, for a record's fields (">.") and whoever else builds
// values: a buffer or an array is its data and its count.
inline RUXferValue RUXferValue_Int(int32 i) {
  RUXferValue v = {};
  v.i = i;
  return v;
}
inline RUXferValue RUXferValue_Int64(int64 l) {
  RUXferValue v = {};
  v.l = l;
  return v;
}
inline RUXferValue RUXferValue_Double(double f) {
  RUXferValue v = {};
  v.f = f;
  return v;
}
inline RUXferValue RUXferValue_String(const char *s) {
  RUXferValue v = {};
  v.s = s;
  return v;
}
inline RUXferValue RUXferValue_Data(const void *data, int32 count) {
  RUXferValue v = {};
  v.data = data;
  v.count = count;
  return v;
}
// The values in order.
inline RUXferValues RUXferValues_Of(std::initializer_list<RUXferValue> list) {
  RUXferValues values = {};
  for (const RUXferValue &v : list) {
    if (values.count < RUXFER_MAX_VALUES) {
      values.v[values.count++] = v;
    }
  }
  return values;
}

typedef void (*RUXferVoidHandler)(const RUXferValues *in, RUXferValues *out);
// The result goes into the last output, which is a "d" or "a", an "l" or an "f".
typedef int32 (*RUXferIntHandler)(const RUXferValues *in, RUXferValues *out);
typedef double (*RUXferDoubleHandler)(const RUXferValues *in, RUXferValues *out);
typedef int64 (*RUXferInt64Handler)(const RUXferValues *in, RUXferValues *out);

// Empties the table and the queue, and processes the queue on every turn of
// the main class of the poll loop: after IPC_Init, before IPC_DeclareSelf fills
// the table. RUXfer_Exit undoes it (IPC_Free does too).
void RUXfer_Init(void);
void RUXfer_Exit(void);
// Every row of the protocol.
void RUXfer_RegisterMessages(void);
// One row; its format is parsed and checked here (a row that does not fit the
// typed calling model stops the program). name and format are not copied.
void RUXfer_RegisterMessage(int number, const char *name, RUXferKind kind, uint32 roleSet,
                            const char *format, uint32 typeSet, Bool destinationRequired);
// A row holds one handler; each of these clears the others and sets the row's
// type set.
void RUXfer_SetVoidHandler(int number, uint32 typeSet, RUXferVoidHandler fn);
void RUXfer_SetIntHandler(int number, uint32 typeSet, RUXferIntHandler fn);
void RUXfer_SetDoubleHandler(int number, uint32 typeSet, RUXferDoubleHandler fn);
void RUXfer_SetInt64Handler(int number, uint32 typeSet, RUXferInt64Handler fn);
// The row's name, or NULL for an empty row.
const char *RUXfer_MessageName(int number);

// Sends message number to destination (NULL: the row's implicit destination)
// and, for a call, waits for the reply: see the top of this file.
void RUXfer_Send(int number, IPCThread *destination, ...);

// Dispatches what the receive queue allows; TRUE when anything was.
Bool RUXferProcessQueue(void);
// One wait step: the queue, else one turn of the IPC class of the poll loop.
// Without allowPosts only safe calls are handled meanwhile.
void RUXfer_Wait(Bool allowPosts);
// A wait step that takes posts and unsafe calls only from the listed peers.
void RUXfer_WaitAllowing(Bool allowPosts, int count, IPCThread *const *peers);
// While raised, a wait step is a programming error.
void RUXfer_ForbidWait(Bool forbid);
// While raised, posts and unsafe calls stay queued.
void RUXfer_HoldQueue(Bool hold);
