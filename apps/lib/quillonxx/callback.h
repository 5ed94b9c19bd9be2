// A job whose end arrives as a sigc++ signal. A client allocates the object
// with new, connects its slots, hands GetJob() to one asynchronous automation
// call and keeps no pointer: when the job completes, exactly one of the two
// signals is emitted (error with the first failing result, else done) and the
// object deletes itself. A job that never completes keeps its object for ever.
//
// The signals are emitted where the job's completion event is delivered (the
// poll loop that runs the library's completions), with the job's lock held;
// slots must not keep the object after they return. A second completion of
// the same job, after it was handed to a second call, is only logged.
#pragma once

#include <sigc++/sigc++.h>

#include "apps/lib/cui/cuiQuillonError.h"
#include "apps/lib/quillon/quillonHandle.h"

namespace quillon {

class Callback : public sigc::trackable {
 public:
  // Makes the job (one reference, the object's): throws quillon::Error with
  // the failing code, 1002 when no handle is free.
  Callback();
  // Releases the job. Deleting the object before its job completed leaves
  // the job's completion nothing to signal.
  ~Callback();
  Callback(const Callback &) = delete;
  Callback &operator=(const Callback &) = delete;

  QuillonHandle GetJob() const { return job; }
  // The integer (or handle) property of the result at index: throws
  // quillon::Error with the failing code of the selection or read (8000 past
  // the last result, 3 for a property that is neither), or with the result's
  // own error. A handle read so comes with a new reference for the caller.
  int GetIntResult(int index, int propertyId) const;

  sigc::signal<void, Callback *> doneSignal;
  sigc::signal<void, const quillon::Error &> errorSignal;

 private:
  QuillonHandle job;
};

} // namespace quillon
