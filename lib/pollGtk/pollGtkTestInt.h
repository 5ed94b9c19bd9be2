// Turning the GLib main loop in tests of code that runs on it: until a
// condition holds (with a time limit), or for a while.
#pragma once

#include <glib.h>

namespace pollGtkTest {

inline gboolean SetFlag(gpointer data) {
  *static_cast<bool *>(data) = true;
  return FALSE;
}

// Turns the loop until done() holds; false when limitMs passed first.
template <typename Done>
bool RunUntil(Done done, int limitMs = 5000) {
  bool expired = false;
  guint guard = g_timeout_add((guint)limitMs, SetFlag, &expired);
  while (!done() && !expired) {
    g_main_context_iteration(NULL, TRUE);
  }
  if (!expired) {
    g_source_remove(guard);
  }
  return done();
}

// Turns the loop for about ms milliseconds.
inline void RunFor(int ms) {
  bool expired = false;
  g_timeout_add((guint)ms, SetFlag, &expired);
  while (!expired) {
    g_main_context_iteration(NULL, TRUE);
  }
}

} // namespace pollGtkTest
