// Guest operations: each call lays out its request body, checks that the VM
// has a channel to its process and queues one operation that sends the
// request there; the reply's error finishes it, and the completion turns the
// reply's body into the job's result. Every field of a reply body is read by
// offset and only when the body holds it.
#include "apps/lib/quillon/quillonGuest.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonBacking.h"
#include "apps/lib/quillon/quillonDevice.h"
#include "apps/lib/quillon/quillonGuestInt.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostDisk.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMMsg.h"
#include "lib/dict/dictionary.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"
#include "lib/vmdb/vmdb.h"

// --- Request bodies ----------------------------------------------------------------

static void QuillonGuestPutWord(std::string *body, uint32 value) {
  // The lowest byte goes first whatever the byte order of the host: 0x01020304 is appended as 04
  // 03 02 01.
  for (int i = 0; i < 4; i++) {
    body->push_back((char)((value >> (8 * i)) & 0xff));
  }
}

// Counts the bytes without the NUL, although QuillonGuestPutString sends one. In a body, what
// follows a string therefore starts at its offset plus this length plus 1.
static uint32 QuillonGuestLength(const char *s) {
  return s != NULL ? (uint32)strlen(s) : 0;
}

// The string and its NUL; a lone NUL for none.
static void QuillonGuestPutString(std::string *body, const char *s) {
  // Null adds no text but still gets the NUL below, so it looks like an empty string and the
  // position of the next string can still be worked out.
  if (s != NULL) {
    body->append(s);
  }
  body->push_back('\0');
}

// Words a, b, c, then the two strings: the layout of most requests.
static std::string QuillonGuestThreeWordsTwoStrings(uint32 a, uint32 b, uint32 c, const char *s1,
                                                    const char *s2) {
  // The words take bytes 0 to 11. With "ab" and "c" the first string stands at 12 to 14 and the
  // second at 15 and 16, 17 bytes in all.
  std::string body;
  QuillonGuestPutWord(&body, a);
  QuillonGuestPutWord(&body, b);
  QuillonGuestPutWord(&body, c);
  QuillonGuestPutString(&body, s1);
  QuillonGuestPutString(&body, s2);
  return body;
}

// 0, the length of the path, the path.
static std::string QuillonGuestPathBody(const char *path) {
  // For the path "a" this gives 8 bytes of words and 2 of text, 10 in all.
  std::string body;
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, QuillonGuestLength(path));
  QuillonGuestPutString(&body, path);
  return body;
}

// --- Queuing and sending -------------------------------------------------------------

// The start step: the request goes out on the VM's channel.
static void QuillonGuestSend(QuillonAsyncOp *op) {
  // Runs some time after the checks in QuillonGuestQueue, so the channel is looked at again; the
  // error set first stands if the VM's record or its channel has gone.
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  QuillonErrorCode error = QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  if (vm != NULL && vm->handle != NULL) {
    // The channel pointer is read and used under the lock of the VM, as in the check before
    // queuing.
    QuillonHandle_Lock(vm->handle);
    if (vm->channel != NULL) {
      error = QuillonVMMsg_Send(static_cast<QuillonVMMsgChannel *>(vm->channel), op);
    }
    QuillonHandle_Unlock(vm->handle);
  }
  // A request that did not go out gets no reply, so the operation has to be finished here or its
  // job would wait for good. After a successful send it stays open.
  if (error != QUILLON_OK) {
    QuillonAsyncOp_Finish(error, op);
  }
}

// The VM's record, locked, when the handle names a VM with a channel to its
// process; else the error (3 or 3006) and null.
static QuillonHandleRecord *QuillonGuestLockRunning(QuillonHandle vm, QuillonErrorCode *error) {
  // A caller that gets a record must unlock it; one that gets null holds no lock, since each
  // failure below gives the lock back first.
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &data);
  if (rec == NULL) {
    *error = QUILLON_INVALID_ARG;
    return NULL;
  }
  // The state is read only after locking, because the channel in it can come and go while the
  // handle stays valid.
  QuillonHandle_Lock(rec);
  QuillonVMState *state = static_cast<QuillonVMState *>(rec->privateData);
  if (state == NULL) {
    QuillonHandle_Unlock(rec);
    *error = QUILLON_INVALID_ARG;
    return NULL;
  }
  // The handle is good but no process is there to ask. QuillonVM_SendLANSegmentMessage tells this
  // code apart from the others.
  if (state->channel == NULL) {
    QuillonHandle_Unlock(rec);
    *error = QUILLON_VM_NOT_RUNNING;
    return NULL;
  }
  *error = QUILLON_OK;
  return rec;
}

// Queues the operation of that code with the body; the options are ORed into
// the header's. 0, or the error of the checks (nothing queued).
// The operation holds a reference on the second handle when it is not 0.
static QuillonErrorCode QuillonGuestQueue(QuillonHandle vm, QuillonHandle job, int32 code,
                                          const std::string &body, uint32 options,
                                          QuillonAsyncOpCompletionFn completion,
                                          QuillonHandle second = 0) {
  // The path of nearly every guest call: check and lock the VM, make the operation, lay the
  // request out behind the header, then queue. On an error the job is left untouched, so the
  // caller has to complete it or pass the error on.
  QuillonErrorCode error;
  QuillonHandleRecord *rec = QuillonGuestLockRunning(vm, &error);
  if (rec == NULL) {
    return error;
  }
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(code, QuillonGuestSend, completion, vm, job);
  // The reference keeps the second handle valid until the completion has used it, even if the
  // caller releases its own in the meantime.
  if (second != 0) {
    QuillonHandle_AddRef(second);
    op->secondHandle = second;
  }
  // The length counts the header too, so a body of 10 bytes gives QUILLONMSG_REQUEST_LENGTH + 10.
  uint32 total = QUILLONMSG_REQUEST_LENGTH + (uint32)body.size();
  op->message = QuillonMsg_NewRequest(total, (uint32)code, op->id, 0);
  op->messageLength = total;
  // The body is copied into the message, so callers may pass a temporary string.
  memcpy(op->message + QUILLONMSG_REQUEST_LENGTH, body.data(), body.size());
  QuillonMsg_PutUint32(op->message, total, QUILLONMSG_OFF_OPTIONS, options);
  // Unlocked before queuing, as QuillonGuestSend takes this lock itself when the operation starts.
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_Queue(op);
  return QUILLON_OK;
}

// As QuillonGuestQueue, a failure completing the job with the VM.
static void QuillonGuestStart(QuillonHandle vm, QuillonHandle job, int32 code,
                              const std::string &body, uint32 options,
                              QuillonAsyncOpCompletionFn completion) {
  // When queuing succeeds the completion function deals with the job, and this function must not
  // touch it again.
  QuillonErrorCode error = QuillonGuestQueue(vm, job, code, body, options, completion);
  if (error != QUILLON_OK) {
    // A job that was used before has to be cleared first, so that its old result does not mix with
    // this one.
    QuillonJob_ResetIfCompleted(job);
    QuillonJob_Complete(job, vm, error);
  }
}

// Used where a required string is null. The job still completes, so whoever waits for it gets an
// answer although no VM was looked up.
static void QuillonGuestInvalid(QuillonHandle vm, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonJob_Complete(job, vm, QUILLON_INVALID_ARG);
}

// --- Completions ----------------------------------------------------------------------

// The NUL-terminated string at offset of a body of len bytes.
static Bool QuillonGuestGetString(const uint8 *body, uint32 len, uint64 offset, std::string *out) {
  // Also covers an absent body, whose length is 0. The offset has 64 bits because it may be a sum
  // with a length taken from the reply, which could wrap around in 32.
  if (offset >= len) {
    return FALSE;
  }
  // The search ends at the last byte of the body. A string without a NUL before that point is a
  // failure, not a reason to read on.
  const void *nul = memchr(body + offset, '\0', len - offset);
  if (nul == NULL) {
    return FALSE;
  }
  out->assign(reinterpret_cast<const char *>(body + offset),
              static_cast<const uint8 *>(nul) - (body + offset));
  return TRUE;
}

// Gives FALSE when the body is too short for its code. Fields read before that point stay filled
// in, so after a FALSE the caller must drop the result.
Bool QuillonGuest_ParseReply(int32 code, const uint8 *body, uint32 len, QuillonGuestResult *r) {
  if (body == NULL) {
    len = 0;
  }
  switch (code) {
  // Needs 8 bytes: the word at 0 becomes the exit property and the word at 4 the process id in
  // QuillonGuestResultCompletion.
  case QUILLON_GUEST_RUN_PROGRAM:
    return QuillonMsg_GetUint32(body, len, 0, &r->word1) &&
           QuillonMsg_GetUint32(body, len, 4, &r->word2);
  case QUILLON_GUEST_READ_REGISTRY_INT:
  case QUILLON_GUEST_NUM_SHARED_FOLDERS:
    return QuillonMsg_GetUint32(body, len, 0, &r->word1);
  case QUILLON_GUEST_READ_REGISTRY_STRING:
    r->hasString1 = QuillonGuestGetString(body, len, 0, &r->string1);
    return r->hasString1;
  case QUILLON_GUEST_FILE_EXISTS:
  case QUILLON_GUEST_REGISTRY_KEY_EXISTS:
    // One byte is enough, and any value but 0 counts as true.
    if (len < 1) {
      return FALSE;
    }
    r->flag = body[0] != 0;
    return TRUE;
  // The name's length is at 0 and the flags at 8, while the word at 4 is not read. The name starts
  // at 12, so the path starts at 12 + length + 1: with the name "tmp" that is 16.
  case QUILLON_GUEST_SHARED_FOLDER_STATE: {
    uint32 nameLength = 0;
    if (!QuillonMsg_GetUint32(body, len, 0, &nameLength) ||
        !QuillonMsg_GetUint32(body, len, 8, &r->word1)) {
      return FALSE;
    }
    r->hasString1 = QuillonGuestGetString(body, len, 12, &r->string1);
    // The length comes from the reply and may be far too large. The sum is made in 64 bits and
    // QuillonGuestGetString then rejects an offset beyond the body.
    r->hasString2 = QuillonGuestGetString(body, len, 13 + (uint64)nameLength, &r->string2);
    return r->hasString1 && r->hasString2;
  }
  case QUILLON_GUEST_DISK_INFO: {
    // Two 64-bit sizes, each sent as a low and a high word.
    uint32 words[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++) {
      if (!QuillonMsg_GetUint32(body, len, 4 * i, &words[i])) {
        return FALSE;
      }
    }
    // The cast has to come before the shift, or the high word would be lost. With words[0] = 0 and
    // words[1] = 1 the size is 4,294,967,296.
    r->size1 = ((uint64)words[1] << 32) | words[0];
    r->size2 = ((uint64)words[3] << 32) | words[2];
    r->hasString1 = QuillonGuestGetString(body, len, 24, &r->string1);
    // The type is at 16 and the string at 24; the word at 20 is not read. Both have to be present
    // for the reply to count.
    return QuillonMsg_GetUint32(body, len, 16, &r->word1) && r->hasString1;
  }
  default:
    // Codes without a reply body of interest need nothing from it, so even an empty one is
    // accepted.
    return TRUE;
  }
}

// The body of the VM's last reply and its length; null (and 0) without one.
// The caller holds the VM's lock.
static const uint8 *QuillonGuestReplyBody(QuillonVMState *vm, uint32 *length) {
  uint32 total = 0;
  const uint8 *reply = vm->channel != NULL
                           ? QuillonVMMsg_Reply(static_cast<QuillonVMMsgChannel *>(vm->channel),
                                                &total)
                           : NULL;
  // The total includes the reply's header. A reply that is just the header has no body and is
  // treated like no reply.
  if (reply == NULL || total <= QUILLONMSG_REPLY_LENGTH) {
    *length = 0;
    return NULL;
  }
  *length = total - QUILLONMSG_REPLY_LENGTH;
  // Points into the reply itself, so callers read it into a QuillonGuestResult before they give up
  // the lock.
  return reply + QUILLONMSG_REPLY_LENGTH;
}

// The result of an operation with properties of its own: they are there also
// when the operation failed or the reply had no body.
static void QuillonGuestResultCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                         QuillonHandle job) {
  // Starts with empty values, which are what the job gets if the operation failed.
  QuillonGuestResult result;
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  if (error == QUILLON_OK && vm != NULL && vm->handle != NULL) {
    QuillonHandle_Lock(vm->handle);
    uint32 length = 0;
    const uint8 *body = QuillonGuestReplyBody(vm, &length);
    // A body that is absent is accepted and leaves the empty values, while one that is there but
    // too short turns the success into an error.
    if (body != NULL && !QuillonGuest_ParseReply(op->type, body, length, &result)) {
      Log("Quillon: the reply to guest operation %d is too short (%u bytes)\n", (int)op->type,
          (unsigned)length);
      // Throws away what was read before the body ran out, so that no half-read result reaches the
      // job.
      result = QuillonGuestResult();
      error = QUILLON_INVALID_MESSAGE_BODY;
    }
    QuillonHandle_Unlock(vm->handle);
  }
  // The entry has to exist before the properties are set on it, and QuillonJob_OpDone comes after
  // all of them.
  QuillonJob_AddResult(job, op->vm, error);
  switch (op->type) {
  case QUILLON_GUEST_RUN_PROGRAM:
    // The words of the reply have no sign, so the cast brings a negative exit code back:
    // 0xFFFFFFFF becomes -1.
    QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_GUEST_EXIT, (int32)result.word1);
    QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_GUEST_PID, (int32)result.word2);
    break;
  case QUILLON_GUEST_READ_REGISTRY_INT:
    QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_GUEST_INT, (int32)result.word1);
    break;
  case QUILLON_GUEST_READ_REGISTRY_STRING:
    // Null tells that there was no string, which an empty string in the reply does not.
    QuillonJob_SetResultString(job, QUILLON_PROP_JOB_GUEST_STRING,
                               result.hasString1 ? result.string1.c_str() : NULL);
    break;
  case QUILLON_GUEST_FILE_EXISTS:
  case QUILLON_GUEST_REGISTRY_KEY_EXISTS:
    QuillonJob_SetResultBool(job, QUILLON_PROP_JOB_GUEST_EXISTS, result.flag);
    break;
  case QUILLON_GUEST_NUM_SHARED_FOLDERS:
    QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_SHARED_COUNT, (int32)result.word1);
    break;
  case QUILLON_GUEST_SHARED_FOLDER_STATE:
    QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_SHARED_FLAGS, (int32)result.word1);
    QuillonJob_SetResultString(job, QUILLON_PROP_JOB_SHARED_NAME,
                               result.hasString1 ? result.string1.c_str() : NULL);
    QuillonJob_SetResultString(job, QUILLON_PROP_JOB_SHARED_PATH,
                               result.hasString2 ? result.string2.c_str() : NULL);
    break;
  default:
    break;
  }
  QuillonJob_OpDone(job);
}

// Codes 34 and 35: the VM's devices afresh, then the plain result.
static void QuillonGuestDeviceCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                         QuillonHandle job) {
  // The devices are read again even when the operation failed, and before the job completes, so
  // whoever waits on the job finds the new list.
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  if (vm != NULL && vm->handle != NULL) {
    QuillonHandle_Lock(vm->handle);
    QuillonVM_RefreshDevices(vm);
    QuillonHandle_Unlock(vm->handle);
  }
  QuillonAsyncOp_StandardCompletion(error, op, job);
}

// --- The keyboard map -----------------------------------------------------------------

// One map for the process, shared by every VM handle.
static std::mutex quillonKeyMapLock;
// Both pointers are guarded by quillonKeyMapLock and are set together, so either both are null or
// the name belongs to the map.
static Dictionary *quillonKeyMap = NULL;
static char *quillonKeyMapName = NULL;

// The caller holds quillonKeyMapLock. The pointers are set to null because the load that follows
// may fail and leave them that way.
static void QuillonGuestForgetKeyMapLocked(void) {
  Dictionary_Free(quillonKeyMap);
  quillonKeyMap = NULL;
  free(quillonKeyMapName);
  quillonKeyMapName = NULL;
}

// The caller holds quillonKeyMapLock. One map is kept at a time: another name drops the old map
// before the new file is read, so after a failed load there is none.
static QuillonErrorCode QuillonGuestLoadKeyMapLocked(const char *name) {
  if (name == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The name is compared without regard to case, and a match returns without touching the disk.
  if (quillonKeyMap != NULL && quillonKeyMapName != NULL &&
      strcasecmp(quillonKeyMapName, name) == 0) {
    return QUILLON_OK;
  }
  QuillonGuestForgetKeyMapLocked();
  char *dir = Preference_GetPathName("/usr", "libdir");
  std::string libdir = dir != NULL ? dir : "/usr";
  free(dir);
  // Drops trailing separators so that the path gets a single one: "/usr/lib//" and the name
  // "us101" give "/usr/lib/xkeymap/us101".
  while (!libdir.empty() && (libdir.back() == '/' || libdir.back() == '\\')) {
    libdir.pop_back();
  }
  char path[1024];
  int n = snprintf(path, sizeof path, "%s/xkeymap/%s", libdir.c_str(), name);
  if (n < 0 || (size_t)n >= sizeof path) {
    return QUILLON_FAIL; // cut short, it would name another file
  }
  Dictionary *map = Dictionary_Create();
  if (map == NULL) {
    return QUILLON_OUT_OF_MEMORY;
  }
  if (!Dictionary_Load(map, path, DICT_LEVEL_SET)) {
    // Not kept: the next call tries the file again.
    Log("Quillon: cannot load the keyboard map %s\n", path);
    // The map was not yet stored anywhere, so it is freed here and the shared pointers stay null.
    Dictionary_Free(map);
    return QUILLON_FAIL;
  }
  // Stored only after the file has been read in full, so that other callers never find a map that
  // is half loaded.
  quillonKeyMap = map;
  quillonKeyMapName = Util_SafeStrdup(name);
  return QUILLON_OK;
}

// Loads a map ahead of its use. As the map is shared by the process, this replaces the one in use
// for every VM handle.
QuillonErrorCode QuillonVM_LoadKeyMap(const char *name) {
  std::lock_guard<std::mutex> hold(quillonKeyMapLock);
  return QuillonGuestLoadKeyMapLocked(name);
}

// The body of code 7: the count, then each byte's key code in the map "us101".
static QuillonErrorCode QuillonGuestKeystrokesBody(const char *text, std::string *body) {
  // Held through the whole loop below, because a load of another map in a different thread would
  // free the one being read.
  std::lock_guard<std::mutex> hold(quillonKeyMapLock);
  QuillonErrorCode error = QuillonGuestLoadKeyMapLocked("us101");
  if (error != QUILLON_OK) {
    return error;
  }
  // Counts bytes, not characters, and one word follows for each. The text "ab" gives 12 bytes: the
  // count 2 and two key codes; a character of two bytes in UTF-8 takes two words.
  uint32 count = QuillonGuestLength(text);
  QuillonGuestPutWord(body, count);
  for (uint32 i = 0; i < count; i++) {
    // The map is keyed by strings, so each byte is turned into a name of one character.
    char name[2] = {text[i], '\0'};
    int32 none = 0;
    int32 *code = static_cast<int32 *>(Dictionary_Get(quillonKeyMap, &none, DICT_INT, name));
    // A byte the map does not know is still sent, as 0, so the number of codes matches the count
    // before them.
    QuillonGuestPutWord(body, code != NULL ? (uint32)*code : 0);
  }
  return QUILLON_OK;
}

// --- The operations -------------------------------------------------------------------

void QuillonVM_RunProgramInGuest(QuillonHandle vm, const char *program, const char *arguments,
                                 int32 options, QuillonHandle job) {
  // Only the program is required. With "/bin/ls" and null arguments the body is the options, 7 and
  // 0, then 8 bytes of path and a lone NUL, 21 bytes in all.
  if (program == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  QuillonGuestStart(vm, job, QUILLON_GUEST_RUN_PROGRAM,
                    QuillonGuestThreeWordsTwoStrings((uint32)options, QuillonGuestLength(program),
                                                     QuillonGuestLength(arguments), program,
                                                     arguments),
                    0, QuillonGuestResultCompletion);
}

// Does not go through QuillonGuestStart, since the key map has to be loaded between the check of
// the VM and the queuing, and each of these steps can fail.
void QuillonVM_TypeKeystrokes(QuillonHandle vm, const char *text, QuillonHandle job) {
  if (text == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  QuillonErrorCode error;
  // Asked first so that a VM that is not running is reported as such, whatever the state of the
  // key map.
  QuillonHandleRecord *rec = QuillonGuestLockRunning(vm, &error);
  if (rec != NULL) {
    // The lock is not kept while the map is read from disk. QuillonGuestQueue checks the VM again,
    // so a channel lost in between is still noticed.
    QuillonHandle_Unlock(rec);
    std::string body;
    error = QuillonGuestKeystrokesBody(text, &body);
    if (error == QUILLON_OK) {
      error = QuillonGuestQueue(vm, job, QUILLON_GUEST_TYPE_KEYSTROKES, body, 0,
                                QuillonAsyncOp_StandardCompletion);
    }
  }
  // Reached by a failure of any of the three steps. After a successful queuing the completion
  // function deals with the job.
  if (error != QUILLON_OK) {
    QuillonJob_ResetIfCompleted(job);
    QuillonJob_Complete(job, vm, error);
  }
}

// A registry value's name: its length, 0, the size of what follows (0 when
// nothing does), the name.
static std::string QuillonGuestRegistryBody(const char *name, uint32 valueSize) {
  // Callers that write a value append it after this, which is why its size has to be given ahead
  // of it.
  std::string body;
  QuillonGuestPutWord(&body, QuillonGuestLength(name));
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, valueSize);
  QuillonGuestPutString(&body, name);
  return body;
}

// Codes 8 and 9.
static void QuillonGuestReadRegistry(QuillonHandle vm, int32 code, const char *name,
                                     QuillonHandle job) {
  if (name == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  // The size is 0 because nothing follows the name. The code decides later whether the reply is
  // read as a number or as a string.
  QuillonGuestStart(vm, job, code, QuillonGuestRegistryBody(name, 0), 0,
                    QuillonGuestResultCompletion);
}

void QuillonVM_ReadGuestRegistryInt(QuillonHandle vm, const char *name, QuillonHandle job) {
  QuillonGuestReadRegistry(vm, QUILLON_GUEST_READ_REGISTRY_INT, name, job);
}

void QuillonVM_ReadGuestRegistryString(QuillonHandle vm, const char *name, QuillonHandle job) {
  QuillonGuestReadRegistry(vm, QUILLON_GUEST_READ_REGISTRY_STRING, name, job);
}

void QuillonVM_WriteGuestRegistryInt(QuillonHandle vm, const char *name, int32 value,
                                     QuillonHandle job) {
  if (name == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  // The value follows the NUL of the name directly, without padding. For the name "k" the name
  // takes bytes 12 and 13 and the value bytes 14 to 17.
  std::string body = QuillonGuestRegistryBody(name, 4);
  QuillonGuestPutWord(&body, (uint32)value);
  QuillonGuestStart(vm, job, QUILLON_GUEST_WRITE_REGISTRY_INT, body, 0,
                    QuillonAsyncOp_StandardCompletion);
}

void QuillonVM_WriteGuestRegistryString(QuillonHandle vm, const char *name, const char *value,
                                        QuillonHandle job) {
  // The value is not checked: null is sent as length 0 and a lone NUL, the same as an empty
  // string.
  if (name == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  // The same layout as QuillonGuestRegistryBody gives, with the value as the second string. Its
  // length in the third word leaves out the NUL that is sent with it.
  QuillonGuestStart(vm, job, QUILLON_GUEST_WRITE_REGISTRY_STRING,
                    QuillonGuestThreeWordsTwoStrings(QuillonGuestLength(name), 0,
                                                     QuillonGuestLength(value), name, value),
                    0, QuillonAsyncOp_StandardCompletion);
}

// A request of two strings, both required, after a first word and their
// lengths: the file copies (first word 0, host path first; the code alone
// gives the direction), a script with its interpreter (0), and the add and
// edit of a shared folder (4, whatever the flags).
static void QuillonGuestTwoStrings(QuillonHandle vm, int32 code, uint32 firstWord,
                                   const char *first, const char *second, QuillonHandle job) {
  // Unlike the optional arguments of a program, neither string may be null here; an empty one is
  // accepted.
  if (first == NULL || second == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  QuillonGuestStart(vm, job, code,
                    QuillonGuestThreeWordsTwoStrings(firstWord, QuillonGuestLength(first),
                                                     QuillonGuestLength(second), first, second),
                    0, QuillonAsyncOp_StandardCompletion);
}

void QuillonVM_CopyFileToGuest(QuillonHandle vm, const char *hostPath, const char *guestPath,
                               QuillonHandle job) {
  QuillonGuestTwoStrings(vm, QUILLON_GUEST_COPY_TO_GUEST, 0, hostPath, guestPath, job);
}

void QuillonVM_CopyFileFromGuest(QuillonHandle vm, const char *guestPath, const char *hostPath,
                                 QuillonHandle job) {
  // The parameters come with the guest path first, but the request wants the host path first in
  // both directions, so they are swapped here.
  QuillonGuestTwoStrings(vm, QUILLON_GUEST_COPY_FROM_GUEST, 0, hostPath, guestPath, job);
}

// For requests that carry a single path. The caller picks the completion: the standard one when
// success is all there is to know, QuillonGuestResultCompletion when the reply holds an answer.
static void QuillonGuestPathOp(QuillonHandle vm, int32 code, const char *path,
                               QuillonAsyncOpCompletionFn completion, QuillonHandle job) {
  if (path == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  QuillonGuestStart(vm, job, code, QuillonGuestPathBody(path), 0, completion);
}

void QuillonVM_DeleteFileInGuest(QuillonHandle vm, const char *guestPath, QuillonHandle job) {
  // The reply has no answer beyond its error, so the standard completion is enough.
  QuillonGuestPathOp(vm, QUILLON_GUEST_DELETE_FILE, guestPath, QuillonAsyncOp_StandardCompletion,
                     job);
}

void QuillonVM_FileExistsInGuest(QuillonHandle vm, const char *guestPath, QuillonHandle job) {
  // The answer is a byte in the reply, so a file that is missing gives a successful job whose
  // property is false, not an error.
  QuillonGuestPathOp(vm, QUILLON_GUEST_FILE_EXISTS, guestPath, QuillonGuestResultCompletion, job);
}

void QuillonVM_RegistryKeyExistsInGuest(QuillonHandle vm, const char *key, QuillonHandle job) {
  // A key travels in the same layout as a file path and is answered by the same single byte; just
  // the code differs.
  QuillonGuestPathOp(vm, QUILLON_GUEST_REGISTRY_KEY_EXISTS, key, QuillonGuestResultCompletion, job);
}

void QuillonVM_InstallTools(QuillonHandle vm, int32 options, QuillonHandle job) {
  // There is no body: the options go into the options field of the request's header, not into a
  // word of the body as for running a program.
  QuillonGuestStart(vm, job, QUILLON_GUEST_INSTALL_TOOLS, std::string(), (uint32)options,
                    QuillonAsyncOp_StandardCompletion);
}

void QuillonVM_Operation26(QuillonHandle vm, int32 options, QuillonHandle job) {
  QuillonGuestStart(vm, job, QUILLON_GUEST_OPERATION26, std::string(), (uint32)options,
                    QuillonAsyncOp_StandardCompletion);
}

// Returns the error of the checks instead of completing the job with it, so the caller has to look
// at the return value. On QUILLON_OK the completion finishes the job.
QuillonErrorCode QuillonVM_Operation28(QuillonHandle vm, int32 first, int32 second, int32 third,
                                       int32 fourth, int32 fifth, int32 sixth, QuillonHandle job) {
  // One single byte comes first, so no word after it is aligned: first is at 1, the 64 zero bytes
  // run from 5 to 68 and second is at 69. The ten words from there on end the body at 109 bytes,
  // with sixth at 105.
  std::string body(1, '\1');
  QuillonGuestPutWord(&body, (uint32)first);
  body.append(64, '\0');
  QuillonGuestPutWord(&body, (uint32)second);
  QuillonGuestPutWord(&body, (uint32)third);
  QuillonGuestPutWord(&body, (uint32)fourth);
  QuillonGuestPutWord(&body, 1);
  QuillonGuestPutWord(&body, (uint32)fifth);
  QuillonGuestPutWord(&body, 1);
  QuillonGuestPutWord(&body, 1);
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, (uint32)sixth);
  return QuillonGuestQueue(vm, job, QUILLON_GUEST_OPERATION28, body, 0,
                           QuillonAsyncOp_StandardCompletion);
}

// Has two ways to report: bad arguments come back as the return value with the job not completed,
// while a VM that cannot take the message counts as success and completes the job.
QuillonErrorCode QuillonVM_SendLANSegmentMessage(QuillonHandle vm, const uint8 *body, uint32 size,
                                                 int32 options, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &data);
  // A null body is allowed together with size 0. The upper limit is checked before the bytes are
  // copied and the length of the message is added up.
  if (rec == NULL || (body == NULL && size != 0) || size > QUILLONMSG_MAX_BODY) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonVMState *state = static_cast<QuillonVMState *>(rec->privateData);
  // Having a channel is not enough here: any one of the three power bits also means that the
  // message is dropped.
  Bool idle = state == NULL || state->channel == NULL ||
              (state->powerState & (QUILLON_VMPOWER_POWERING_OFF | QUILLON_VMPOWER_RESETTING |
                                    QUILLON_VMPOWER_SUSPENDING)) != 0;
  QuillonHandle_Unlock(rec);
  if (idle) {
    // Nothing to tell a VM that does not run, or is about to stop.
    QuillonJob_Complete(job, vm, QUILLON_OK);
    return QUILLON_OK;
  }
  std::string copy(reinterpret_cast<const char *>(body), size);
  QuillonErrorCode error = QuillonGuestQueue(vm, job, QUILLON_GUEST_LAN_SEGMENT, copy,
                                             (uint32)options, QuillonAsyncOp_StandardCompletion);
  // The lock was given up after the check above, so the VM can stop before the queuing looks
  // again. That is treated like a VM that was idle from the start.
  if (error == QUILLON_VM_NOT_RUNNING) {
    QuillonJob_Complete(job, vm, QUILLON_OK); // its channel went meanwhile
    return QUILLON_OK;
  }
  // Either the operation is queued and will finish the job, or the caller gets an error with the
  // job still open.
  return error;
}

void QuillonVM_SyncDriverFreeze(QuillonHandle vm, const char *volumes, Bool option,
                                QuillonHandle job) {
  if (volumes == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  std::string body;
  // Any value other than 0 is sent as exactly 1.
  QuillonGuestPutWord(&body, option ? 1 : 0);
  QuillonGuestPutWord(&body, QuillonGuestLength(volumes));
  QuillonGuestPutString(&body, volumes);
  QuillonGuestStart(vm, job, QUILLON_GUEST_SYNC_FREEZE, body, 0, QuillonAsyncOp_StandardCompletion);
}

void QuillonVM_SyncDriverThaw(QuillonHandle vm, Bool option, QuillonHandle job) {
  std::string body;
  QuillonGuestPutWord(&body, option ? 1 : 0);
  // The length of an empty list of volumes. No string follows, not even a NUL, so this body is 8
  // bytes long.
  QuillonGuestPutWord(&body, 0);
  QuillonGuestStart(vm, job, QUILLON_GUEST_SYNC_THAW, body, 0, QuillonAsyncOp_StandardCompletion);
}

// Both strings are required. The completion reads the VM's devices again before it finishes the
// job.
void QuillonVM_DeviceOperation34(QuillonHandle vm, int32 first, const char *string1,
                                 const char *string2, int32 second, int32 third,
                                 QuillonHandle job) {
  if (string1 == NULL || string2 == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  // Five words come first, so the strings start at 20. The two lengths stand at 4 and 8, ahead of
  // the last two numbers and not next to the text they measure.
  std::string body;
  QuillonGuestPutWord(&body, (uint32)first);
  QuillonGuestPutWord(&body, QuillonGuestLength(string1));
  QuillonGuestPutWord(&body, QuillonGuestLength(string2));
  QuillonGuestPutWord(&body, (uint32)second);
  QuillonGuestPutWord(&body, (uint32)third);
  QuillonGuestPutString(&body, string1);
  QuillonGuestPutString(&body, string2);
  QuillonGuestStart(vm, job, QUILLON_GUEST_DEVICE_OPERATION34, body, 0,
                    QuillonGuestDeviceCompletion);
}

void QuillonVM_DeviceOperation35(QuillonHandle vm, int32 first, const char *string, int32 second,
                                 int32 third, QuillonHandle job) {
  if (string == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  std::string body;
  QuillonGuestPutWord(&body, (uint32)first);
  QuillonGuestPutWord(&body, QuillonGuestLength(string));
  // The length of a second string that this request does not have. The layout is that of
  // QuillonVM_DeviceOperation34, with this string empty.
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, (uint32)second);
  QuillonGuestPutWord(&body, (uint32)third);
  QuillonGuestPutString(&body, string);
  // The NUL of that empty second string; without it the body would be one byte short of the shared
  // layout.
  body.push_back('\0');
  QuillonGuestStart(vm, job, QUILLON_GUEST_DEVICE_OPERATION35, body, 0,
                    QuillonGuestDeviceCompletion);
}

void QuillonVM_WaitForTools(QuillonHandle vm, int32 timeoutSeconds, QuillonHandle job) {
  std::string body;
  // Sent as its bit pattern, so a timeout of -1 goes out as 0xFFFFFFFF.
  QuillonGuestPutWord(&body, (uint32)timeoutSeconds);
  QuillonGuestPutWord(&body, 0xFFFFFFFFu);
  QuillonGuestStart(vm, job, QUILLON_GUEST_WAIT_FOR_TOOLS, body, 0,
                    QuillonAsyncOp_StandardCompletion);
}

void QuillonVM_GetNumSharedFolders(QuillonHandle vm, QuillonHandle job) {
  // The request needs no body, and the count is the first word of the reply.
  QuillonGuestStart(vm, job, QUILLON_GUEST_NUM_SHARED_FOLDERS, std::string(), 0,
                    QuillonGuestResultCompletion);
}

void QuillonVM_GetSharedFolderState(QuillonHandle vm, int32 index, QuillonHandle job) {
  // Four words, of which the second is the index. The index is not checked here, so one that is
  // out of range is for the other side to refuse.
  std::string body;
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, (uint32)index);
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, 0);
  QuillonGuestStart(vm, job, QUILLON_GUEST_SHARED_FOLDER_STATE, body, 0,
                    QuillonGuestResultCompletion);
}

void QuillonVM_EditSharedFolder(QuillonHandle vm, const char *name, const char *hostPath,
                                int32 flags, QuillonHandle job) {
  (void)flags;
  QuillonGuestTwoStrings(vm, QUILLON_GUEST_EDIT_SHARED_FOLDER, 4, name, hostPath, job);
}

void QuillonVM_AddSharedFolder(QuillonHandle vm, const char *name, const char *hostPath,
                               int32 flags, QuillonHandle job) {
  (void)flags;
  QuillonGuestTwoStrings(vm, QUILLON_GUEST_ADD_SHARED_FOLDER, 4, name, hostPath, job);
}

void QuillonVM_RemoveSharedFolder(QuillonHandle vm, const char *name, int32 options,
                                  QuillonHandle job) {
  // The name alone identifies the folder, so without it there is nothing to ask for.
  if (name == NULL) {
    QuillonGuestInvalid(vm, job);
    return;
  }
  // The name's length is the third of four words and the text starts at 16. For "tmp" the body is
  // 20 bytes.
  std::string body;
  QuillonGuestPutWord(&body, (uint32)options);
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutWord(&body, QuillonGuestLength(name));
  QuillonGuestPutWord(&body, 0);
  QuillonGuestPutString(&body, name);
  QuillonGuestStart(vm, job, QUILLON_GUEST_REMOVE_SHARED_FOLDER, body, 0,
                    QuillonAsyncOp_StandardCompletion);
}

void QuillonVM_RunScriptInGuest(QuillonHandle vm, const char *interpreter, const char *script,
                                int32 options, QuillonHandle job) {
  (void)options;
  // The interpreter goes first. It is required as well: null completes the job with
  // QUILLON_INVALID_ARG, with no default put in its place.
  QuillonGuestTwoStrings(vm, QUILLON_GUEST_RUN_SCRIPT, 0, interpreter, script, job);
}

// --- The disk description ------------------------------------------------------------

// The properties of a disk's backing that its description carries.
#define QUILLON_GUEST_BACKING_WRITETHRU 1201
// These numbers have to be the ones under which the backing handle keeps its properties, as they
// are passed to it as they stand.
#define QUILLON_GUEST_BACKING_MODE 1202
#define QUILLON_GUEST_BACKING_HOST_TYPE 1203
#define QUILLON_GUEST_BACKING_PATH 15000

// 63031-63033 from the device's backing, only when it has all three.
static void QuillonGuestSetBackingFigures(QuillonHandle device, QuillonHandle job) {
  // Having no backing is not an error here: the job keeps its other figures and goes without these
  // three.
  QuillonHandle backing = 0;
  if (QuillonVMDevice_GetBacking(device, &backing) != QUILLON_OK || backing == 0) {
    return;
  }
  char *mode = NULL;
  char *hostType = NULL;
  Bool writeThrough = FALSE;
  // One call asks for all three, so one that is missing leaves out the other two. The list has no
  // type checks, so each place must be of the kind its property has, and the 0 ends it.
  if (QuillonHandle_GetProperties(
          backing, QUILLON_GUEST_BACKING_MODE, &mode, QUILLON_GUEST_BACKING_HOST_TYPE, &hostType,
          QUILLON_GUEST_BACKING_WRITETHRU, &writeThrough, 0) == QUILLON_OK) {
    QuillonJob_SetResultString(job, QUILLON_PROP_JOB_DISK_MODE, mode);
    QuillonJob_SetResultString(job, QUILLON_PROP_JOB_DISK_HOST_TYPE, hostType);
    QuillonJob_SetResultBool(job, QUILLON_PROP_JOB_DISK_WRITETHRU, writeThrough);
  }
  // Both start as null and are freed whether or not the call succeeded, as it may have filled one
  // before it failed.
  free(mode);
  free(hostType);
  // Gives back the reference that QuillonVMDevice_GetBacking handed out.
  QuillonHandle_Release(backing);
}

// Shared by the reply of a running VM and the file of one that is off, so that a job looks the
// same either way.
static void QuillonGuestSetDiskFigures(QuillonHandle job, int64 capacity, int64 second,
                                       int32 diskType, const char *hostDevice) {
  QuillonJob_SetResultInt64(job, QUILLON_PROP_JOB_DISK_CAPACITY, capacity);
  QuillonJob_SetResultInt64(job, QUILLON_PROP_JOB_DISK_SECOND, second);
  QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_DISK_TYPE, diskType);
  QuillonJob_SetResultString(job, QUILLON_PROP_JOB_DISK_DEVICE, hostDevice);
}

// The reply's description, then the backing's figures; none of them after an
// error or a reply too short for the description.
static void QuillonGuestDiskCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                       QuillonHandle job) {
  // Lives on this stack frame, so the strings in it stay usable after the VM is unlocked.
  QuillonGuestResult result;
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  if (error == QUILLON_OK) {
    // The success is turned into an error at first, and only a complete description turns it back.
    // So a lost VM record or a reply without a body fails too, unlike in
    // QuillonGuestResultCompletion.
    error = QUILLON_INVALID_MESSAGE_BODY;
    if (vm != NULL && vm->handle != NULL) {
      QuillonHandle_Lock(vm->handle);
      uint32 length = 0;
      const uint8 *body = QuillonGuestReplyBody(vm, &length);
      // Without a body the length is 0, which the parser reports as too short.
      if (QuillonGuest_ParseReply(op->type, body, length, &result)) {
        error = QUILLON_OK;
      } else {
        Log("Quillon: the disk description in the reply is too short (%u bytes)\n",
            (unsigned)length);
      }
      QuillonHandle_Unlock(vm->handle);
    }
  }
  QuillonJob_AddResult(job, op->vm, error);
  if (error == QUILLON_OK) {
    // The type in the reply is a number of the disk library and is translated here; the other way
    // to get the figures passes on the type it was given.
    QuillonGuestSetDiskFigures(job, (int64)result.size1, (int64)result.size2,
                               QuillonHostDisk_TypeFromDiskLib(result.word1),
                               result.string1.c_str());
    // The second handle is the device, still valid because QuillonGuestQueue took a reference on
    // it.
    QuillonGuestSetBackingFigures(op->secondHandle, job);
  }
  QuillonJob_OpDone(job);
}

// The device's record when it is a device of the VM (or of its working copy).
static QuillonHandleRecord *QuillonGuestDeviceOf(QuillonHandleRecord *vmRec, QuillonHandle device) {
  // A device belongs to the VM when its parent is the VM's record, or when the parent is a working
  // copy whose edited handle is that record. A device of another VM gives null, as does a handle
  // of another type.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(device, QUILLON_HANDLETYPE_VM_DEVICE, NULL);
  if (rec == NULL || rec->parent == NULL ||
      (rec->parent != vmRec && rec->parent->editedHandle != vmRec)) {
    return NULL;
  }
  return rec;
}

// Running: the request names the device by its bus, controller and unit.
static QuillonErrorCode QuillonGuestDiskRequest(QuillonHandle vm, QuillonHandle device,
                                                QuillonHandle job) {
  // Kinds that sit on no bus have no adapter type to read.
  int32 adapter = -1;
  if (QuillonHandle_GetProperties(device, QUILLON_PROP_DEVICE_ADAPTER_TYPE, &adapter, 0) !=
      QUILLON_OK) {
    adapter = -1;
  }
  // Two kinds of adapter have a name in the request. Anything else, including the -1 from above,
  // ends as a bad argument.
  const char *bus = adapter == QUILLON_ADAPTER_SCSI  ? "scsi"
                    : adapter == QUILLON_ADAPTER_IDE ? "ide"
                                                     : NULL;
  if (bus == NULL) {
    return QUILLON_INVALID_ARG;
  }
  int32 unit = 0;
  int32 controller = 0;
  QuillonErrorCode error = QuillonHandle_GetProperties(
      device, QUILLON_PROP_DEVICE_SLOT, &unit, QUILLON_PROP_DEVICE_CONTROLLER, &controller, 0);
  if (error != QUILLON_OK) {
    return error;
  }
  char name[32];
  // Controller 0 and unit 1 on SCSI give "scsi0:1". Even two numbers of 11 characters need just 28
  // bytes with the longer bus name, so the buffer cannot cut the name short.
  snprintf(name, sizeof name, "%s%d:%d", bus, (int)controller, (int)unit);
  // The name goes out in the layout used for paths. The device is handed along so that the
  // completion can read its backing.
  return QuillonGuestQueue(vm, job, QUILLON_GUEST_DISK_INFO, QuillonGuestPathBody(name), 0,
                           QuillonGuestDiskCompletion, device);
}

// Powered off: the disk file of the device's file backing, read here.
static QuillonErrorCode QuillonGuestDiskFromFile(QuillonHandle device, const std::string &vmDir,
                                                 QuillonHandle job, QuillonHandle vm) {
  // Errors up to the reading of the disk are returned with the job untouched. From then on the job
  // carries the outcome and the return value is QUILLON_OK.
  QuillonHandle backing = 0;
  QuillonErrorCode error = QuillonVMDevice_GetBacking(device, &backing);
  if (error != QUILLON_OK) {
    return error;
  }
  // A disk that is not backed by a file has nothing that could be opened here.
  if (backing == 0 || QuillonHandle_GetType(backing) != QUILLON_HANDLETYPE_VD_FILE_BACKING) {
    QuillonHandle_Release(backing);
    return QUILLON_INVALID_ARG;
  }
  char *file = NULL;
  error = QuillonHandle_GetProperties(backing, QUILLON_GUEST_BACKING_PATH, &file, 0);
  // The path is a copy that this function frees, so the backing is no longer needed.
  QuillonHandle_Release(backing);
  if (error != QUILLON_OK) {
    free(file);
    return error;
  }
  // An empty name has to be caught, because joined to the folder below it would name the folder
  // itself.
  if (file == NULL || file[0] == '\0') {
    free(file);
    return QUILLON_INVALID_ARG;
  }
  // The configuration names its disks from its own folder.
  std::string path = file[0] == '/' || vmDir.empty() ? file : vmDir + "/" + file;
  // The path has its own copy by now. With the folder "/vms/a" the name "d.vmdk" became
  // "/vms/a/d.vmdk", while a name starting with a slash was taken as it is.
  free(file);
  int64 capacity = 0;
  int64 second = 0;
  int32 diskType = 0;
  char *hostDevice = NULL;
  error = QuillonHostDisk_GetInfo(path.c_str(), &capacity, &second, &diskType, &hostDevice);
  // A disk that could not be read is recorded in the job as a result with that error, and the
  // figures are then left out.
  QuillonJob_AddResult(job, vm, error);
  if (error == QUILLON_OK) {
    QuillonGuestSetDiskFigures(job, capacity, second, diskType, hostDevice);
    QuillonGuestSetBackingFigures(device, job);
  }
  free(hostDevice);
  QuillonJob_OpDone(job);
  // QUILLON_OK also after a failed read: the job is finished already, and any other value would
  // make QuillonVM_GetDiskInfo complete it a second time.
  return QUILLON_OK;
}

// The job reset and the VM's record locked; an invalid handle completes the
// job with 3 and gives null.
static QuillonHandleRecord *QuillonGuestLockVM(QuillonHandle vm, QuillonHandle job) {
  // Unlike QuillonGuestLockRunning this asks for no channel and does not check the private data,
  // so callers work for a VM that is off and must test the state for null.
  QuillonJob_ResetIfCompleted(job);
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &data);
  if (rec == NULL) {
    QuillonJob_Complete(job, vm, QUILLON_INVALID_ARG);
    return NULL;
  }
  QuillonHandle_Lock(rec);
  return rec;
}

// Picks one of two sources: the VM's process when it has a channel, otherwise the disk file
// itself. All that is needed from the state is copied out under the lock.
void QuillonVM_GetDiskInfo(QuillonHandle vm, QuillonHandle device, QuillonHandle job) {
  QuillonHandleRecord *rec = QuillonGuestLockVM(vm, job);
  if (rec == NULL) {
    return;
  }
  QuillonVMState *state = static_cast<QuillonVMState *>(rec->privateData);
  // The record is used just as a yes or no; the later steps go through the device handle.
  Bool ours = state != NULL && QuillonGuestDeviceOf(rec, device) != NULL;
  Bool running = ours && state->channel != NULL;
  std::string vmDir;
  if (ours && state->configPath != NULL) {
    vmDir = state->configPath;
    // Cuts the file name off: "/vms/a/a.vmx" becomes "/vms/a", and a path without a slash becomes
    // empty.
    vmDir.resize(vmDir.rfind('/') != std::string::npos ? vmDir.rfind('/') : 0);
  }
  // Both ways below run without the lock. If the VM stops meanwhile, QuillonGuestQueue finds no
  // channel and the job ends with that error.
  QuillonHandle_Unlock(rec);
  QuillonErrorCode error = QUILLON_INVALID_ARG;
  if (ours) {
    error = running ? QuillonGuestDiskRequest(vm, device, job)
                    : QuillonGuestDiskFromFile(device, vmDir, job, vm);
  }
  // Completes the job for errors found before anything was queued or read; after QUILLON_OK the
  // job is finished or will be by the completion.
  if (error != QUILLON_OK) {
    QuillonJob_Complete(job, vm, error);
  }
}

// --- The upgrade, through the VM's node ----------------------------------------------

// The properties of a question from the VM.
#define QUILLON_GUEST_QUESTION_TEXT 64000
// As with the backing's numbers, these have to match the ones the question handle uses.
#define QUILLON_GUEST_QUESTION_ANSWER 64005
#define QUILLON_GUEST_QUESTION_HANDLED 64006
#define QUILLON_GUEST_QUESTION_ID 64007

// Answers the upgrade's own question so that it proceeds; any other question
// is left to the client and kept as the VM's last upgrade message.
static void QuillonGuestUpgradeQuestion(QuillonHandle vm, int32 kind, QuillonHandle question,
                                        void *clientData) {
  (void)clientData;
  // The callback is also given the kind of event, and anything but a message from the VM is
  // ignored.
  if (kind != QUILLON_EVENT_VM_MESSAGE) {
    return;
  }
  QuillonHandle_SetProperties(question, QUILLON_GUEST_QUESTION_HANDLED, TRUE, 0);
  char *id = NULL;
  char *text = NULL;
  int32 answer = -1;
  QuillonHandle_GetProperties(question, QUILLON_GUEST_QUESTION_ID, &id, 0);
  QuillonHandle_GetProperties(question, QUILLON_GUEST_QUESTION_ANSWER, &answer, 0);
  QuillonHandle_GetProperties(question, QUILLON_GUEST_QUESTION_TEXT, &text, 0);
  // The message is kept when the question has no id, has another id, or would not take the answer.
  // In the call the first 0 is the answer and the second one ends the list.
  if (id == NULL || strcmp(id, "msg.upgrade.okToUpgrade") != 0 ||
      QuillonHandle_SetProperties(question, QUILLON_GUEST_QUESTION_ANSWER, 0, 0) != QUILLON_OK) {
    QuillonVM_SetUpgradeMessage(vm, id, text);
  }
  // The strings read from the question belong to this function, whichever way it was answered.
  free(id);
  free(text);
}

// The start: "rux/upgradeJob/#" with "run" 1 below the VM's node, its
// "status" watched.
static void QuillonGuestUpgradeStart(QuillonAsyncOp *op) {
  // On success nothing finishes the operation here: the watch on the new element does that later.
  // Each failure has to finish it before returning.
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  QuillonHost *host = QuillonHost_GetCurrent();
  if (vm == NULL || vm->handle == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  // The path is copied under the lock, so that the database work below can run without holding it.
  QuillonHandle_Lock(vm->handle);
  std::string node = vm->handle->vmdbPath != NULL ? vm->handle->vmdbPath : "";
  QuillonHandle_Unlock(vm->handle);
  VmdbCtx *ctx = NULL;
  char rel[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  // The context is allocated last, so when one of the earlier tests fails there is none to free.
  if (host == NULL || host->db == NULL || node.empty() || Vmdb_AllocCtx(host->db, &ctx) < 0) {
    QuillonAsyncOp_Finish(QUILLON_VMDB_ERROR, op);
    return;
  }
  op->ctx = ctx; // freed with the operation, and the job's element with it
  // The wait function and the path are set before the transaction begins, and the relative path
  // further down is resolved against that node.
  if (Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (UPtr)QuillonAsyncOp_VmdbWait) < 0 ||
      Vmdb_SetCurrentPath(ctx, node.c_str()) < 0 || Vmdb_BeginTransaction(ctx) < 0) {
    QuillonAsyncOp_Finish(QUILLON_VMDB_ERROR, op);
    return;
  }
  // The # stands for an index the database picks. The new element's path is made absolute and
  // becomes the current one, so that "run/" lands inside it.
  if (Vmdb_NewArrayIndex(ctx, "rux/upgradeJob/#", rel) < 0 || Vmdb_GetAbsPath(ctx, rel, elem) < 0 ||
      Vmdb_SetCurrentPath(ctx, elem) < 0 || Vmdb_Set(ctx, "run/", "1") < 0) {
    // Ends the transaction without committing, so no element without its "run" is left behind.
    Vmdb_EndTransaction(ctx, FALSE);
    QuillonAsyncOp_Finish(QUILLON_VMDB_ERROR, op);
    return;
  }
  // Set before QuillonAsyncOp_WatchCommand, which is given nothing but the operation and so has to
  // find the element through it.
  op->commandPath = Util_SafeStrdup(elem);
  // The watch is set up before the commit makes the element visible. The other way round, a quick
  // change of its status could be missed.
  if (Vmdb_PollRegister(ctx, host->poll) < 0 || QuillonAsyncOp_WatchCommand(op) != QUILLON_OK ||
      Vmdb_EndTransaction(ctx, TRUE) < 0) {
    QuillonAsyncOp_Finish(QUILLON_VMDB_ERROR, op);
  }
}

static void QuillonGuestUpgradeCompletion(QuillonErrorCode error, QuillonAsyncOp *op,
                                          QuillonHandle job) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  // The same flag decided in QuillonVM_Upgrade whether the callback was added, so it is removed
  // under the same condition and with the same function and client data.
  if (vm != NULL && (vm->openFlags & QUILLON_VMOPEN_UNATTENDED)) {
    QuillonHandle_RemoveEventCallback(op->vm, QUILLON_EVENT_VM_MESSAGE, QuillonGuestUpgradeQuestion,
                                      NULL);
  }
  // The callback is gone before the job completes, so whoever starts a new upgrade from there can
  // add it again.
  QuillonAsyncOp_StandardCompletion(error, op, job);
}

// Needs no channel to the VM's process, since the request goes through the database; a valid VM
// handle is enough to queue it.
void QuillonVM_Upgrade(QuillonHandle vm, int32 options, QuillonHandle job) {
  (void)options;
  QuillonHandleRecord *rec = QuillonGuestLockVM(vm, job);
  if (rec == NULL) {
    return;
  }
  QuillonVMState *state = static_cast<QuillonVMState *>(rec->privateData);
  // Copied while the record is locked, as the test below runs after the unlock. Without a state no
  // flag is set and no callback is added.
  uint32 openFlags = state != NULL ? state->openFlags : 0;
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_UPGRADE_VM, QuillonGuestUpgradeStart,
                                            QuillonGuestUpgradeCompletion, vm, job);
  op->keepCommand = TRUE;
  QuillonHandle_Unlock(rec);
  // A VM opened as unattended has nobody to answer, so its questions are answered by the callback.
  // It has to be in place before the operation is queued, or an early question could slip past.
  if (openFlags & QUILLON_VMOPEN_UNATTENDED) {
    QuillonErrorCode error = QuillonHandle_AddEventCallback(vm, QUILLON_EVENT_VM_MESSAGE,
                                                            QuillonGuestUpgradeQuestion, NULL);
    if (error != QUILLON_OK) {
      // The operation was not queued yet, so nothing else will free it or complete the job.
      QuillonAsyncOp_Free(op);
      QuillonJob_Complete(job, vm, error);
      return;
    }
  }
  // From here on the operation may finish at any time, so it is not touched again.
  QuillonAsyncOp_Queue(op);
}
