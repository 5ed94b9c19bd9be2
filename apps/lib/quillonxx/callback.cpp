// The completion callback object. The job's client data names the object from
// its construction until the completion handler takes it; the handler clears
// it before it emits, so a later completion of the same job finds none and
// touches nothing that is gone.
#include "apps/lib/quillonxx/callback.h"

#include <exception>

#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace quillon {

// The first failing result: a selection that fails, or a result whose error
// is not 0. 0 when every result is free of errors, or there is none.
static QuillonErrorCode CallbackFirstError(QuillonHandle job) {
  int32 count = 0;
  QuillonErrorCode err = QuillonJob_GetNumResults(job, &count);
  if (err != QUILLON_OK) {
    return err;
  }
  for (int32 i = 0; i < count; i++) {
    err = QuillonJob_SelectResult(job, i);
    if (err == QUILLON_OK) {
      err = QuillonJob_GetError(job);
    }
    if (err != QUILLON_OK) {
      return err;
    }
  }
  return QUILLON_OK;
}

// A slot's exception ends at this edge: the library that delivers the event
// is C-shaped, and the object must still go.
static void CallbackEmit(Callback *cb, QuillonHandle job, QuillonErrorCode error) {
  try {
    if (error != QUILLON_OK) {
      cb->errorSignal.emit(Error(error));
    } else {
      cb->doneSignal.emit(cb);
    }
  } catch (const std::exception &e) {
    Warning("quillon callback %d: uncaught exception: %s\n", job, e.what());
  } catch (...) {
    Warning("quillon callback %d: uncaught exception.\n", job);
  }
}

// Event 2 of the job, with the job's lock held.
static void CallbackJobCompleted(QuillonHandle job, int32 kind, QuillonHandle extra,
                                 void *clientData) {
  (void)kind;
  (void)extra;
  (void)clientData;
  void *data = NULL;
  QuillonJob_GetClientData(job, &data);
  if (data == NULL) {
    Warning("quillon callback %d unexpectedly signalled more than once\n", job);
    return;
  }
  QuillonErrorCode err = QuillonJob_SetClientData(job, NULL);
  if (err != QUILLON_OK) {
    Panic("quillon callback %d: cannot clear the job's client data (error %d)\n", job, err);
  }
  Callback *cb = static_cast<Callback *>(data);
  CallbackEmit(cb, job, CallbackFirstError(job));
  delete cb;
}

Callback::Callback() : job(QUILLON_INVALID_HANDLE_ID) {
  QuillonErrorCode err = Quillon_CreateHandle(QUILLON_HANDLETYPE_JOB, &job);
  if (err == QUILLON_OK) {
    err = QuillonJob_SetClientData(job, this);
  }
  if (err == QUILLON_OK) {
    err = QuillonHandle_AddEventCallback(job, QUILLON_EVENT_JOB_COMPLETED, CallbackJobCompleted,
                                         NULL);
  }
  if (err != QUILLON_OK) {
    QuillonHandle_Release(job);
    throw Error(err);
  }
}

Callback::~Callback() {
  void *data = NULL;
  if (QuillonJob_GetClientData(job, &data) == QUILLON_OK && data == this) {
    QuillonJob_SetClientData(job, NULL);
  }
  QuillonHandle_Release(job);
}

// TRUE unless the job's property table gives the id a type that is not read
// into an int (a string or a 64-bit value would overrun it).
static bool CallbackIsIntProperty(int propertyId) {
  const QuillonPropertyDesc *row = QuillonProperty_GetTypeTable(QUILLON_HANDLETYPE_JOB);
  for (; row != NULL && row->id != 0; row++) {
    if (row->id == propertyId) {
      return row->type == QUILLON_PROPTYPE_INT || row->type == QUILLON_PROPTYPE_HANDLE;
    }
  }
  return true; // no row: the read says so
}

int Callback::GetIntResult(int index, int propertyId) const {
  if (!CallbackIsIntProperty(propertyId)) {
    throw Error(QUILLON_INVALID_ARG);
  }
  QuillonErrorCode err = QuillonJob_SelectResult(job, index);
  if (err != QUILLON_OK) {
    throw Error(err);
  }
  int32 resultError = QUILLON_OK;
  err = QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_ERROR, &resultError, 0);
  if (err != QUILLON_OK) {
    throw Error(err);
  }
  if (resultError != QUILLON_OK) {
    throw Error(resultError);
  }
  int32 value = 0;
  err = QuillonHandle_GetProperties(job, propertyId, &value, 0);
  if (err != QUILLON_OK) {
    throw Error(err);
  }
  return value;
}

} // namespace quillon
