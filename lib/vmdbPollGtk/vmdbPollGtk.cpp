// The GTK poll object. Each registration is a record pushed at the head of the
// object's list and a GTK input source whose function calls the record's
// callback with its data word; removal takes the newest matching record. GTK
// may remove a source from inside its own function, so the dispatch does not
// touch its record after the callback returns.
#include "lib/vmdbPollGtk/vmdbPollGtk.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace {

struct PollGtkReg {
  PollGtkReg *next;
  int condition;
  VmdbPollCallback callback;
  UPtr data;
  guint tag;
};

VmdbPoll pollGtk;

VmdbPoll *PollGtkAddRef(VmdbPoll *poll) {
  poll->refCount++;
  return poll;
}

VmdbPoll *PollGtkRelease(VmdbPoll *poll) {
  poll->refCount--;
  return poll;
}

void PollGtkDispatch(gpointer data, gint, GdkInputCondition) {
  const PollGtkReg *reg = static_cast<const PollGtkReg *>(data);
  VmdbPollCallback callback = reg->callback;
  UPtr word = reg->data;
  callback(word); // may remove this very registration
}

VmdbResult PollGtkAddCallback(VmdbPoll *poll, int condition, VmdbPollCallback cb, UPtr data,
                              int fd) {
  PollGtkReg *reg = static_cast<PollGtkReg *>(calloc(1, sizeof *reg));
  if (reg == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  reg->condition = condition;
  reg->callback = cb;
  reg->data = data;
  reg->tag = gtk_input_add_full(fd, (GdkInputCondition)condition, PollGtkDispatch, NULL, reg, NULL);
  reg->next = static_cast<PollGtkReg *>(poll->registrations);
  poll->registrations = reg;
  return VMDB_S_OK;
}

void PollGtkRemoveCallback(VmdbPoll *poll, int condition, VmdbPollCallback cb, UPtr data) {
  PollGtkReg **link = reinterpret_cast<PollGtkReg **>(&poll->registrations);
  for (; *link != NULL; link = &(*link)->next) {
    PollGtkReg *reg = *link;
    if (reg->condition == condition && reg->callback == cb && reg->data == data) {
      *link = reg->next;
      gtk_input_remove(reg->tag);
      free(reg);
      return;
    }
  }
}

} // namespace

VmdbPoll *VmdbPoll_AllocOnGtk(void) {
  pollGtk.addRef = PollGtkAddRef;
  pollGtk.release = PollGtkRelease;
  pollGtk.addCallback = PollGtkAddCallback;
  pollGtk.removeCallback = PollGtkRemoveCallback;
  pollGtk.addPeriodic = NULL;
  pollGtk.removePeriodic = NULL;
  pollGtk.refCount = 1;
  pollGtk.registrations = NULL;
  return &pollGtk;
}
