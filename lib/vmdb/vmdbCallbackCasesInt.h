// The callback cases every poll loop must pass: the same scripts run on the
// test's poll(2) loop (vmdbCallback_test) and on the GLib main loop
// (lib/pollGtk). Each case runs on a fresh database with the schema below.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/vmdb/vmdbScriptInt.h"

// Checks callback delivery by comparing text. Each case pairs a script of commands with the exact
// transcript it must produce, and VmdbRunCallbackCases loads the shared schema into a new
// VmdbScript, runs the script and compares the two. Because the whole text must match, the order
// of calls, their grouping and the absence of a call are checked as strictly as the values
// delivered. The poll object and loop function are parameters, so the tables themselves hold
// nothing that depends on a particular loop.
struct VmdbCallbackCase {
  const char *name;
  // One command per line. A prefix such as W: sends the command through that context, and
  // callbacks show up only at a run. In the register lines, s asks for the subtree, l for the
  // change list, d makes the registration deferrable and c makes it a completion registration; u
  // and f make the callback unregister itself or free its context, and - stands for no flags.
  const char *script;
  // Commands are echoed with their result code, but ctx, run and free leave no line. Callback
  // lines are indented and name the context and registration, followed by the changes in path
  // order, by - when no list was asked for, or by done with the commit's argument and result. A
  // negative code is a failure, while 1 from unregister means that nothing matched.
  const char *transcript;
};

// # and ## stand for array elements, so /vm/#/name/ covers /vm/#1/name/ and /vm/#/cmd/##/op/
// covers /vm/#1/cmd/##5/op/. Paths that scripts set or watch must be declared here, or registering
// them fails; the bad-registration case depends on /nowhere/ staying undeclared.
static const char kVmdbCallbackSchema[] = R"(
  decl /vm/ node
  decl /vm/#/ node
  decl /vm/#/name/ str
  decl /vm/#/state/ str
  decl /vm/#/cmd/ node
  decl /vm/#/cmd/##/ node
  decl /vm/#/cmd/##/op/ str
  decl /a/ node
  decl /a/b/ str
  decl /a/c/ str
)";

// Which registrations a commit reaches, and with what.
static const VmdbCallbackCase kVmdbCallbackReach[] = {
    {"one call per element instance, each with only its own changes",
     R"(ctx W
        W: register /vm/#/ sl vms
        begin
        set /vm/#2/state/ on
        set /vm/#1/name/ one
        set /vm/#2/name/ two
        set /vm/#1/state/ off
        commit
        run)",
     "W: register /vm/#/ sl vms => 0\n"
     "begin => 0\n"
     "set /vm/#2/state/ on => 0\n"
     "set /vm/#1/name/ one => 0\n"
     "set /vm/#2/name/ two => 0\n"
     "set /vm/#1/state/ off => 0\n"
     "commit => 0\n"
     "  W.vms: set /vm/#1/name/ = \"one\"; set /vm/#1/state/ = \"off\"\n"
     "  W.vms: set /vm/#2/name/ = \"two\"; set /vm/#2/state/ = \"on\"\n"},
    {"without the subtree flag only the path itself",
     R"(ctx W
        W: register /a/ - plain
        W: register /a/ s deep
        set /a/b/ x
        run
        set /a/
        run)",
     "W: register /a/ - plain => 0\n"
     "W: register /a/ s deep => 0\n"
     "set /a/b/ x => 0\n"
     "  W.deep: -\n"
     "set /a/ => 0\n"
     "  W.deep: -\n"
     "  W.plain: -\n"},
    {"a template registration reaches the element, not below it",
     R"(ctx W
        W: register /vm/#/ l elem
        W: register / sl all
        set /vm/#4/
        set /vm/#4/name/ n
        run)",
     "W: register /vm/#/ l elem => 0\n"
     "W: register / sl all => 0\n"
     "set /vm/#4/ => 0\n"
     "set /vm/#4/name/ n => 0\n"
     "  W.all: set /vm/#4/ = (none); set /vm/#4/name/ = \"n\"\n"
     "  W.elem: set /vm/#4/ = (none)\n"},
    {"changes coalesce per path between dispatches",
     R"(ctx W
        W: register /a/ sl w
        begin
        set /a/b/ 1
        set /a/b/ 2
        commit
        set /a/b/ 3
        set /a/c/ 4
        run
        run)",
     "W: register /a/ sl w => 0\n"
     "begin => 0\n"
     "set /a/b/ 1 => 0\n"
     "set /a/b/ 2 => 0\n"
     "commit => 0\n"
     "set /a/b/ 3 => 0\n"
     "set /a/c/ 4 => 0\n"
     "  W.w: set /a/b/ = \"3\"; set /a/c/ = \"4\"\n"},
    {"no self-notify",
     R"(ctx W
        W: register /a/ sl w
        W: noself on
        W: set /a/b/ own
        run
        set /a/b/ other
        run)",
     "W: register /a/ sl w => 0\n"
     "W: noself on => 0\n"
     "W: set /a/b/ own => 0\n"
     "set /a/b/ other => 0\n"
     "  W.w: set /a/b/ = \"other\"\n"},
    {"unsets below a command element wake nobody",
     R"(ctx W
        W: register /vm/ sl w
        set /vm/#1/cmd/##5/op/ go
        run
        unset /vm/#1/cmd/##5/
        run
        unset /vm/#1/
        run)",
     "W: register /vm/ sl w => 0\n"
     "set /vm/#1/cmd/##5/op/ go => 0\n"
     "  W.w: set /vm/#1/cmd/##5/op/ = \"go\"\n"
     "unset /vm/#1/cmd/##5/ => 0\n"
     "unset /vm/#1/ => 0\n"
     "  W.w: unset /vm/#1/\n"},
    {"registrations of one context are served newest first",
     R"(ctx W
        W: register /a/b/ - first
        W: register /a/b/ - second
        set /a/b/ x
        run)",
     "W: register /a/b/ - first => 0\n"
     "W: register /a/b/ - second => 0\n"
     "set /a/b/ x => 0\n"
     "  W.second: -\n"
     "  W.first: -\n"},
    {"completion registrations get the commit's argument",
     R"(ctx W
        W: register /a/ sc done
        set /a/c/ x
        run
        begin
        set /a/b/ y
        commitex 42
        run)",
     "W: register /a/ sc done => 0\n"
     "set /a/c/ x => 0\n"
     "  W.done: done 0 0\n"
     "begin => 0\n"
     "set /a/b/ y => 0\n"
     "commitex 42 => 0\n"
     "  W.done: done 42 0\n"},
    {"bad registrations",
     R"(register /nowhere/ - x
        register ../up - x
        unregister /a/ x)",
     "register /nowhere/ - x => -2\n"
     "register ../up - x => -16\n"
     "unregister /a/ x => 1\n"},
};

// Deferral, and registrations and contexts that go away in their own calls.
static const VmdbCallbackCase kVmdbCallbackRemoval[] = {
    {"deferrable registrations wait while deferred, then come in one dispatch",
     R"(ctx W
        W: register /a/ sld held
        W: register /a/ sl live
        W: defer on
        set /a/b/ 1
        run
        set /a/c/ 2
        run
        W: defer off
        run)",
     "W: register /a/ sld held => 0\n"
     "W: register /a/ sl live => 0\n"
     "W: defer on => 0\n"
     "set /a/b/ 1 => 0\n"
     "  W.live: set /a/b/ = \"1\"\n"
     "set /a/c/ 2 => 0\n"
     "  W.live: set /a/c/ = \"2\"\n"
     "W: defer off => 0\n"
     "  W.held: set /a/b/ = \"1\"; set /a/c/ = \"2\"\n"},
    {"unregistering inside a callback stops the calls at once",
     R"(ctx W
        W: register /vm/#/ slu once
        begin
        set /vm/#1/name/ a
        set /vm/#2/name/ b
        commit
        run
        set /vm/#3/name/ c
        run)",
     "W: register /vm/#/ slu once => 0\n"
     "begin => 0\n"
     "set /vm/#1/name/ a => 0\n"
     "set /vm/#2/name/ b => 0\n"
     "commit => 0\n"
     "  W.once: set /vm/#1/name/ = \"a\"\n"
     "set /vm/#3/name/ c => 0\n"},
    {"a context freed inside its own callback",
     R"(ctx W
        W: register /a/ s other
        W: register /vm/#/ slf bye
        begin
        set /vm/#1/name/ a
        set /vm/#2/name/ b
        set /a/b/ x
        commit
        run
        set /vm/#3/name/ c
        run
        W: get /a/b/)",
     "W: register /a/ s other => 0\n"
     "W: register /vm/#/ slf bye => 0\n"
     "begin => 0\n"
     "set /vm/#1/name/ a => 0\n"
     "set /vm/#2/name/ b => 0\n"
     "set /a/b/ x => 0\n"
     "commit => 0\n"
     "  W.bye: set /vm/#1/name/ = \"a\"\n"
     "set /vm/#3/name/ c => 0\n"
     "W: get /a/b/ => (no context)\n"},
    {"a freed context's registrations are gone",
     R"(ctx W
        W: register /a/ s w
        set /a/b/ 1
        free W
        run
        set /a/b/ 2
        run)",
     "W: register /a/ s w => 0\n"
     "set /a/b/ 1 => 0\n"
     "set /a/b/ 2 => 0\n"},
};

// Runs cases on a loop; a null poll object stands for the test's poll(2) loop.
template <size_t N>
void VmdbRunCallbackCases(const VmdbCallbackCase (&cases)[N], VmdbPoll *poll = nullptr,
                          VmdbScript::LoopFn loop = nullptr) {
  // The table is taken by array reference, so its length is deduced and a new case needs no count
  // changed.
  for (const VmdbCallbackCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so registrations, contexts and undelivered changes of one case are
    // destroyed before the next begins.
    VmdbScript s(poll, loop);
    // A declaration that fails prints a negative code, which this search finds. The assertion
    // leaves the function, skipping the remaining cases, since without the schema their
    // transcripts would mean nothing.
    ASSERT_EQ(s.Run(kVmdbCallbackSchema).find("=> -"), std::string::npos);
    // A mismatch is recorded but does not stop the loop, so one run reports every case that
    // differs.
    EXPECT_EQ(s.Run(c.script), c.transcript);
  }
}
