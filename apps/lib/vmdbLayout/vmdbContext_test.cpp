// The class binding: errors, values, counted references, contexts with their
// registrations, proxies and array iterators, on a real database driven by a
// poll(2) loop.
#include "apps/lib/vmdbLayout/vmdbContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/lib/vmdbLayout/proxyContext.h"
#include "apps/lib/vmdbLayout/vmdbLayoutTestInt.h"

namespace {

// The cases cover the three constructors. An empty message falls back to the code's text, and an
// unknown code such as -999 gets a generic text while GetCode still returns the number it was
// built with.
TEST(VmdbError, CodesAndTexts) {
  struct Case {
    const char *name;
    vmdb::Error error;
    const char *text;
    int code;
  };
  const Case cases[] = {
      {"code", vmdb::Error(-41), "The operation has timed out", -41},
      {"message", vmdb::Error(std::string("no such VM")), "no such VM", -1},
      {"code and empty message", vmdb::Error(-5, ""), "File or directory already exists", -5},
      {"code and message", vmdb::Error(-5, "busy"), "busy", -5},
      {"unknown code", vmdb::Error(-999), "Unrecognized VMDB error code", -999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.GetCode(), c.code);
  }
  // Callers of the object layers catch the model's base class.
  try {
    // The handler takes the base class by reference, so the thrown object keeps its full type.
    // Caught by value it would be sliced, and the dynamic_cast below would throw std::bad_cast.
    throw vmdb::Error(-48);
  } catch (const cui::Error &e) {
    EXPECT_STREQ(e.what(), "Operation cancelled");
    EXPECT_EQ(dynamic_cast<const vmdb::Error &>(e).GetCode(), -48);
  }
}

TEST(VmdbValue, TextOfTypedValues) {
  EXPECT_EQ(std::string(vmdb::Value(true)), "1");
  EXPECT_EQ(std::string(vmdb::Value(false)), "0");
  EXPECT_EQ(std::string(vmdb::Value(-5)), "-5");
  EXPECT_EQ(std::string(vmdb::Value(0)), "0");
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus sign is applied.
  EXPECT_EQ(std::string(vmdb::Value((int64)-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(std::string(vmdb::Value(" 007 x")), " 007 x");
  EXPECT_EQ(std::string(vmdb::Value(std::string("a\nb"))), "a\nb");
  // The cast gives the null pointer a type, which selects the character pointer constructor. Null
  // text becomes empty text.
  EXPECT_EQ(std::string(vmdb::Value((const char *)nullptr)), "");
}

// How each conversion reads a text: the number, or the message of its error.
TEST(VmdbValue, Conversions) {
  struct Case {
    const char *text;
    const char *asInt;
    const char *asUnsigned;
    const char *asInt64;
  };
  // A null expectation in the table means that the conversion must raise an error.
  const char *bad = nullptr;
  // Leading blanks are skipped and reading stops at the first character that is not a decimal
  // digit, so "0x10" gives 0. Out of range is an error, never a wrap: 2147483648 is one too large
  // for int but fits unsigned, and -5 is refused as unsigned instead of becoming 4294967291.
  const Case cases[] = {
      {"42", "42", "42", "42"},
      {"  7", "7", "7", "7"},
      {"12 apples", "12", "12", "12"},
      {"0x10", "0", "0", "0"},
      {"+3", "3", "3", "3"},
      {"-2147483648", "-2147483648", bad, "-2147483648"},
      {"2147483648", bad, "2147483648", "2147483648"},
      {"4294967296", bad, bad, "4294967296"},
      {"-5", "-5", bad, "-5"},
      {"9223372036854775808", bad, bad, bad},
      {"-9223372036854775808", bad, bad, "-9223372036854775808"},
      {"", bad, bad, bad},
      {"true", bad, bad, bad},
      {"- 1", bad, bad, bad},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    vmdb::Value v(c.text);
    std::string t(c.text);
    // Generic over the conversion so that one body serves all three result types. A conversion
    // that returns must have an expected text, and one that throws must have none; the error then
    // has to carry the exact message and code -1.
    auto check = [&](const char *expected, const std::string &message, auto convert) {
      try {
        std::string got = std::to_string(convert());
        EXPECT_NE(expected, nullptr) << "read as " << got;
        // EXPECT_NE reports a failure but goes on, so this test keeps a null pointer out of the
        // string comparison.
        if (expected != nullptr) {
          EXPECT_EQ(got, expected);
        }
      } catch (const vmdb::Error &e) {
        EXPECT_EQ(expected, nullptr) << e.what();
        EXPECT_EQ(e.what(), message);
        EXPECT_EQ(e.GetCode(), -1);
      }
    };
    check(c.asInt, "Value::operator int(): unable to convert value '" + t + "' to int",
          [&] { return (int)v; });
    check(c.asUnsigned,
          "Value::operator unsigned int(): unable to convert value '" + t + "' to unsigned int",
          [&] { return (unsigned)v; });
    // The extra cast to long long gives std::to_string an exact overload whichever type int64
    // stands for.
    check(c.asInt64, "Value::operator int64(): unable to convert value '" + t + "' to int64",
          [&] { return (long long)(int64)v; });
  }
  // The boolean conversion goes through the int one: nonzero is true, and "true" fails with the
  // message of operator int.
  EXPECT_TRUE((bool)vmdb::Value("2"));
  EXPECT_FALSE((bool)vmdb::Value("0"));
  try {
    (void)(bool)vmdb::Value("true");
    ADD_FAILURE() << "true read as a boolean";
  } catch (const vmdb::Error &e) {
    EXPECT_STREQ(e.what(), "Value::operator int(): unable to convert value 'true' to int");
  }
}

// Adds one to a counter of the test when it is destroyed. The counter is borrowed and must outlive
// the object.
class Counted : public vmdb::Object {
 public:
  explicit Counted(int *deaths) : deaths(deaths) {}
  ~Counted() override { (*deaths)++; }

 private:
  int *deaths;
};

class CountedChild : public Counted {
 public:
  using Counted::Counted;
};

// Each step changes one reference and checks the count, while deaths shows when an object really
// goes.
TEST(VmdbRef, CountsFollowTheReferences) {
  int deaths = 0;
  {
    vmdb::Ref<Counted> first(new Counted(&deaths)); // takes over the first reference
    EXPECT_EQ(first->GetRefCount(), 1);
    {
      vmdb::Ref<Counted> copy = first;
      EXPECT_EQ(first->GetRefCount(), 2);
      // A move hands the reference over, so the source becomes empty and the count stays at 2.
      vmdb::Ref<Counted> moved(std::move(copy));
      EXPECT_FALSE(copy);
      EXPECT_EQ(first->GetRefCount(), 2);
      // AddRef counts a new reference from a plain pointer, 2 to 3. Building a Ref directly from
      // the pointer would instead take over a reference that first already owns, and the object
      // would be released once too often.
      vmdb::Ref<Counted> extra = vmdb::AddRef(first.Get());
      EXPECT_EQ(first->GetRefCount(), 3);
      extra = vmdb::Ref<Counted>(); // overwriting drops one
      EXPECT_EQ(first->GetRefCount(), 2);
    }
    // copy and extra are empty by now, so the end of the block dropped just the reference in
    // moved: 2 to 1.
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(deaths, 0);
    vmdb::Ref<CountedChild> child(new CountedChild(&deaths));
    vmdb::Ref<Counted> base(child); // a reference of the base type counts too
    EXPECT_EQ(child->GetRefCount(), 2);
    // Now base alone keeps the child alive, so the next assignment both destroys the child and
    // adds a reference to first.
    child = vmdb::Ref<CountedChild>();
    base = first; // the child's last reference goes
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(first->GetRefCount(), 2);
    vmdb::Ref<Counted> none;
    vmdb::Ref<Counted> &alias = none; // self-assignment through a reference
    none = alias;
    EXPECT_EQ(none.Get(), nullptr);
  }
  // The end of the block released base and then first, which destroyed the second object.
  EXPECT_EQ(deaths, 2);
}

// Adds to the shared fixture a proxy maker and a second client, so that changes can reach app from
// outside its own handle.
class VmdbContextTest : public VmdbLayoutTest {
 protected:
  // The second client is released before the base class drops the manager and app.
  void TearDown() override {
    writer = vmdb::Ref<vmdb::Context>();
    VmdbLayoutTest::TearDown();
  }
  vmdb::ProxyContext At(const std::string &path) { return vmdb::ProxyContext::Make(app, path); }
  // Another client of the database, whose writes the application watches.
  vmdb::Context &other() {
    // Cloned on first use, so tests that need no second writer never create one. It just writes,
    // so it goes without the poll flag that the watching clone in SlotsMayEndTheirContext asks
    // for.
    if (!writer) {
      writer = app->Clone(VMDB_CLONE_USER);
    }
    return *writer;
  }

  vmdb::Ref<vmdb::Context> writer;
};

TEST_F(VmdbContextTest, ValuesAndPaths) {
  // An unset path reads as empty text and also passes Test against "", so of these three calls
  // IsSet alone shows that nothing is stored.
  EXPECT_EQ(std::string(app->Get("/vm/name/")), "");
  EXPECT_FALSE(app->IsSet("/vm/name/"));
  EXPECT_TRUE(app->Test("/vm/name/", ""));
  app->Set("/vm/name/", "alpha");
  EXPECT_EQ(std::string(app->Get("/vm/name/")), "alpha");
  EXPECT_TRUE(app->IsSet("/vm/name/"));
  EXPECT_TRUE(app->Test("/vm/name/", "alpha"));
  EXPECT_FALSE(app->Test("/vm/name/", "beta"));
  app->Set("/vm/count/", 12);
  EXPECT_EQ((int)app->Get("/vm/count/"), 12);
  EXPECT_GE(app->Unset("/vm/name/"), 0);
  EXPECT_FALSE(app->IsSet("/vm/name/"));

  EXPECT_TRUE(app->IsSchemaPath("/vm/list/#/name/"));
  EXPECT_FALSE(app->IsSchemaPath("/vm/nowhere/"));
  EXPECT_GE(app->SetCurrentPath("/vm/"), 0);
  EXPECT_EQ(app->GetCurrentPath(), "/vm/");
  EXPECT_EQ(app->GetAbsPath("name/"), "/vm/name/");
  EXPECT_EQ(app->GetRelPath("/vm/list/"), "list/");
  // Resolved against the current path set above, so this writes /vm/count/ and replaces the 12.
  app->Set("count/", 3);
  EXPECT_EQ((int)app->Get("/vm/count/"), 3);
  // A relative array path gives back a relative element path. The index is left open, so the check
  // compares just the first six characters, "list/#".
  std::string elem = app->NewArrayIndex("list/#/");
  EXPECT_EQ(elem.compare(0, 6, "list/#"), 0) << elem;
  EXPECT_EQ(app->GetParentPath(elem + "name/"), elem);

  struct Case {
    const char *name;
    std::function<void()> op;
    int code;
  };
  // Each operation must raise the library's code with that code's fixed text. In the last case the
  // first BeginTransaction succeeds and the second throws, which leaves a transaction open after
  // the loop.
  const Case cases[] = {
      {"get outside the schema", [&] { app->Get("/vm/nowhere/"); }, VMDB_E_NOT_FOUND},
      {"set of a wrong type", [&] { app->Set("/vm/count/", "many"); }, VMDB_E_TYPE_MISMATCH},
      {"current path outside the schema", [&] { app->SetCurrentPath("/nowhere/"); },
       VMDB_E_NOT_FOUND},
      {"nested transaction", [&] { app->BeginTransaction(), app->BeginTransaction(); },
       VMDB_E_IN_TRANSACTION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "no error";
    } catch (const vmdb::Error &e) {
      EXPECT_EQ(e.GetCode(), c.code);
      EXPECT_STREQ(e.what(), Vmdb_GetErrorText(c.code));
    }
  }
  // Ends the transaction left open by the last case without committing it. Both slots are empty,
  // so nothing is reported.
  app->EndTransaction(false, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
}

TEST_F(VmdbContextTest, BinaryValues) {
  EXPECT_EQ(app->GetBinary("/vm/blob/"), "");
  app->Set("/vm/blob/", "");
  EXPECT_EQ(app->GetBinary("/vm/blob/"), "");
  // The explicit length keeps all four bytes; without it the string would end at the zero byte,
  // after "a". The 0xff byte checks that the value need not be text.
  const std::string bytes("a\0b\xff", 4);
  // Written through the C handle because Context reads binary values but has no call that writes
  // them.
  ASSERT_EQ(Vmdb_SetBinary(app->GetVmdbCtx(), "/vm/blob/", bytes.data(), (uint32)bytes.size()), 0);
  EXPECT_EQ(app->GetBinary("/vm/blob/"), bytes);
  EXPECT_EQ(At("/vm/blob/").GetBinary(), bytes);
}

TEST_F(VmdbContextTest, EndTransactionReportsThroughItsSlots) {
  std::vector<std::string> heard;
  vmdb::Context::ErrorSlot onError = [&](const vmdb::Error &e) {
    heard.push_back("error " + std::to_string(e.GetCode()) + " " + e.what());
  };
  vmdb::Context::Slot onDone = [&] { heard.push_back("done"); };

  app->BeginTransaction();
  app->Set("/vm/count/", 1);
  app->EndTransaction(true, onError, onDone);
  EXPECT_EQ(heard, std::vector<std::string>{"done"});

  // A commit that lost to another writer of a path it read.
  vmdb::Ref<vmdb::Context> other = app->Clone(VMDB_CLONE_USER);
  // The order makes the commit fail: app reads /vm/name/ inside its transaction, the other client
  // then changes it, and the commit finds its read out of date. The write to /vm/count/ alone
  // would not conflict.
  auto lose = [&](const vmdb::Context::ErrorSlot &slot) {
    app->BeginTransaction();
    app->Get("/vm/name/");
    app->Set("/vm/count/", 2);
    other->Set("/vm/name/", "changed");
    app->EndTransaction(true, slot, onDone);
  };
  heard.clear();
  lose(onError);
  EXPECT_EQ(heard, std::vector<std::string>{"error -20 Stale data"});
  heard.clear();
  // With an empty error slot the failure is dropped without an exception, and the done slot stays
  // silent because the commit did not succeed.
  EXPECT_NO_THROW(lose(vmdb::Context::ErrorSlot()));
  EXPECT_TRUE(heard.empty());

  // An error raised by the done slot goes to the error slot.
  heard.clear();
  app->BeginTransaction();
  // The commit itself succeeds here; the error arises afterwards in the done slot and still
  // reaches onError with its own code and message.
  app->EndTransaction(true, onError, [] { throw vmdb::Error(-44, "from done"); });
  EXPECT_EQ(heard, std::vector<std::string>{"error -44 from done"});
}

// Deriving from sigc::trackable ties slots made with sigc::mem_fun to this object's life, which is
// what lets a registration end when the watcher is deleted.
class Watcher : public sigc::trackable {
 public:
  void Plain() { plain++; }
  // One call can carry several changes as a list linked by next and ended by null. Paths are
  // copied into strings, so they stay usable after the dispatch.
  void List(const VmdbChange *changes) {
    for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      paths.push_back(c->path);
    }
  }
  int plain = 0;
  std::vector<std::string> paths;
};

TEST_F(VmdbContextTest, Registrations) {
  Watcher w;
  // The same slot is registered twice on one path. Each registration gets a record of its own, so
  // a single change runs the slot twice.
  vmdb::Context::CallData *a =
      app->Register("/vm/name/", vmdb::Context::Slot(sigc::mem_fun(w, &Watcher::Plain)), false);
  vmdb::Context::CallData *b =
      app->Register("/vm/name/", vmdb::Context::Slot(sigc::mem_fun(w, &Watcher::Plain)), false);
  app->Register("/vm/name/", vmdb::Context::ChangeListSlot(sigc::mem_fun(w, &Watcher::List)),
                false);
  app->Register("/vm/list/", vmdb::Context::ChangeListSlot(sigc::mem_fun(w, &Watcher::List)), true);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->type, 0);

  other().Set("/vm/name/", "x");
  other().Set("/vm/list/#1/name/", "one");
  Settle();
  EXPECT_EQ(w.plain, 2);
  // Sorted because the two change list registrations may be called in either order. The path below
  // /vm/list/ arrives because that registration covers the subtree.
  std::sort(w.paths.begin(), w.paths.end());
  EXPECT_EQ(w.paths, (std::vector<std::string>{"/vm/list/#1/name/", "/vm/name/"}));

  // A null record removes every registration on the path, of both kinds.
  app->UnregisterCallback("/vm/name/", nullptr);
  app->UnregisterCallback("/vm/count/", nullptr); // none there
  w.plain = 0;
  w.paths.clear();
  other().Set("/vm/name/", "y");
  Settle();
  EXPECT_EQ(w.plain, 0);
  EXPECT_TRUE(w.paths.empty());

  // One record removes only its own registration.
  vmdb::Context::CallData *c =
      app->Register("/vm/name/", vmdb::Context::Slot(sigc::mem_fun(w, &Watcher::Plain)), false);
  app->Register("/vm/name/", vmdb::Context::Slot(sigc::mem_fun(w, &Watcher::Plain)), false);
  app->UnregisterCallback("/vm/name/", c);
  // The record has ended, so c is no longer a live object; it serves here just as the id the
  // handle is asked about. VMDB_S_FALSE says that the handle has no such registration.
  EXPECT_EQ(Vmdb_UnregisterCallback(app->GetVmdbCtx(), "/vm/name/", c), VMDB_S_FALSE);
  other().Set("/vm/name/", "z");
  Settle();
  // One of the two equal registrations was removed by its record, so the write runs Plain once,
  // not twice.
  EXPECT_EQ(w.plain, 1);

  try {
    app->Register("/vm/nowhere/", vmdb::Context::Slot(sigc::mem_fun(w, &Watcher::Plain)), false);
    ADD_FAILURE() << "registered outside the schema";
  } catch (const vmdb::Error &e) {
    EXPECT_EQ(e.GetCode(), VMDB_E_NOT_FOUND);
  }
}

TEST_F(VmdbContextTest, ASlotWhoseObjectDiesUnregistersItself) {
  int calls = 0;
  auto *w = new Watcher;
  vmdb::Context::CallData *data =
      app->Register("/vm/name/", vmdb::Context::Slot(sigc::mem_fun(*w, &Watcher::Plain)), false);
  // A lambda that captures a plain reference is bound to no trackable object, so deleting the
  // watcher does not touch this registration.
  app->Register("/vm/name/", vmdb::Context::Slot([&] { calls++; }), false);
  // The trackable's destructor invalidates the slot bound to it, the slot notifies its parent, and
  // the record's unregister slot takes the registration off the Context and the handle.
  delete w;
  // The handle no longer holds that registration; the other one stays.
  EXPECT_EQ(Vmdb_UnregisterCallback(app->GetVmdbCtx(), "/vm/name/", data), VMDB_S_FALSE);
  other().Set("/vm/name/", "x");
  Settle();
  EXPECT_EQ(calls, 1);
}

TEST_F(VmdbContextTest, SlotsMayEndTheirContext) {
  // The slot drops the last reference to the Context whose dispatch runs it;
  // the later registration of the same dispatch is not called.
  vmdb::Ref<vmdb::Context> watcher = app->Clone(VMDB_CLONE_USER | VMDB_CLONE_POLL);
  int later = 0;
  watcher->Register("/vm/count/", vmdb::Context::Slot([&] { later++; }), false);
  // The slot captures watcher by reference. A counted copy inside the slot would make the Context
  // hold a reference to itself through its own table, and it would never die.
  watcher->Register("/vm/name/", vmdb::Context::Slot([&] { watcher = vmdb::Ref<vmdb::Context>(); }),
                    false);
  // One commit makes both registrations due together. later stays 0 only if the /vm/name/ slot
  // runs first and the dispatch then stops, although /vm/count/ was registered first.
  app->BeginTransaction();
  app->Set("/vm/name/", "x");
  app->Set("/vm/count/", 1);
  app->EndTransaction(true, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
  Settle();
  EXPECT_FALSE(watcher);
  EXPECT_EQ(later, 0);
}

TEST_F(VmdbContextTest, ExceptionsStopAtTheDispatcher) {
  int calls = 0;
  app->Register("/vm/name/", vmdb::Context::Slot([&] {
                  calls++;
                  throw vmdb::Error(-1, "slot failed");
                }),
                false);
  other().Set("/vm/name/", "a");
  Settle();
  // The second write shows that the registration and the poll loop both survive a slot that
  // throws.
  other().Set("/vm/name/", "b");
  Settle();
  EXPECT_EQ(calls, 2);
}

TEST_F(VmdbContextTest, BorrowedHandles) {
  VmdbCtx *raw = nullptr;
  // A handle set up by hand with its own callback function and data, standing for one that belongs
  // to other code.
  ASSERT_EQ(Vmdb_AllocCtx(script.db(), &raw), 0);
  ASSERT_EQ(Vmdb_PollRegister(raw, poll.poll()), 0);
  int rawCalls = 0;
  // A lambda without captures converts to the plain function pointer the handle needs; the counter
  // travels through the data parameter instead.
  VmdbCallbackFn rawFn = [](void *data, void *, VmdbChange *) { (*(int *)data)++; };
  Vmdb_SetCtxParam(raw, VMDB_P_CALLBACK_FN, (UPtr)rawFn);
  Vmdb_SetCtxParam(raw, VMDB_P_CALLBACK_CTX, (UPtr)&rawCalls);

  // A hooking Context routes the handle's calls to its slots while it lives,
  // then removes its registrations and gives the handle back as it was.
  int slotCalls = 0;
  {
    // With clone false the Context borrows raw itself, so leaving the block must undo the hook but
    // must not free the handle.
    vmdb::Ref<vmdb::Context> hooked = vmdb::Context::CreateClone(raw, false, 0);
    EXPECT_EQ(hooked.GetVmdbCtx(), raw);
    hooked->Register("/vm/name/", vmdb::Context::Slot([&] { slotCalls++; }), false);
    other().Set("/vm/name/", "a");
    Settle();
  }
  EXPECT_EQ(slotCalls, 1);
  // Function and data are two separate parameters, and both have to be back: the old function with
  // the dispatcher's data would treat a foreign pointer as its counter.
  UPtr fn = 0, data = 0;
  Vmdb_GetCtxParam(raw, VMDB_P_CALLBACK_FN, &fn);
  Vmdb_GetCtxParam(raw, VMDB_P_CALLBACK_CTX, &data);
  EXPECT_EQ(fn, (UPtr)rawFn);
  EXPECT_EQ(data, (UPtr)&rawCalls);
  // Registered directly on the handle to show that the restored function is really called.
  // slotCalls staying at 1 shows that the Context took its own registration with it.
  ASSERT_EQ(Vmdb_RegisterCallback(raw, "/vm/name/", 0, &rawCalls), 0);
  other().Set("/vm/name/", "b");
  Settle();
  EXPECT_EQ(slotCalls, 1);
  EXPECT_EQ(rawCalls, 1);

  // A wrapping Context reads and writes through the handle and refuses
  // registrations, which nothing would remove.
  {
    vmdb::Ref<vmdb::Context> wrapped = vmdb::Context::Wrap(raw);
    wrapped->Set("/vm/count/", 5);
    EXPECT_EQ((int)app->Get("/vm/count/"), 5);
    try {
      wrapped->Register("/vm/name/", vmdb::Context::Slot([] {}), false);
      ADD_FAILURE() << "a wrapping Context registered";
    } catch (const vmdb::Error &e) {
      EXPECT_EQ(e.GetCode(), VMDB_E_NO_CALLBACK);
    }
  }
  // Wrapping left the callback function untouched.
  Vmdb_GetCtxParam(raw, VMDB_P_CALLBACK_FN, &fn);
  EXPECT_EQ(fn, (UPtr)rawFn);
  // Neither Context owned the handle, so the test frees it.
  Vmdb_FreeCtx(raw);
}

TEST_F(VmdbContextTest, Proxies) {
  // An unset path reads as the empty text and does not read as a number.
  EXPECT_TRUE(At("/vm/name/") == "");
  EXPECT_EQ(std::string(At("/vm/name/")), "");
  try {
    (void)(int)At("/vm/count/");
    ADD_FAILURE() << "unset value read as int";
  } catch (const vmdb::Error &e) {
    EXPECT_STREQ(e.what(), "Value::operator int(): unable to convert value '' to int");
  }

  At("/vm/name/") = "alpha";
  // Assigning a plain value to a proxy writes it to the database at the proxy's path.
  At("/vm/count/") = 7;
  EXPECT_TRUE(At("/vm/name/") == std::string("alpha"));
  EXPECT_TRUE(At("/vm/name/") != "beta");
  EXPECT_TRUE(At("/vm/count/") == 7);
  EXPECT_EQ((unsigned)At("/vm/count/"), 7u);
  EXPECT_EQ(At("/vm/name/") + "/suffix", "alpha/suffix");
  EXPECT_EQ(At("/vm/name/") + std::string("!"), "alpha!");

  // Comparisons are text comparisons; conversions read the number.
  At("/vm/flag/") = true;
  EXPECT_TRUE(At("/vm/flag/") == true);
  // true has the text "1", so the stored "2" differs from it although it converts to a true
  // boolean.
  At("/vm/count/") = "2";
  EXPECT_TRUE(At("/vm/count/") != true);
  EXPECT_TRUE((bool)At("/vm/count/"));
  EXPECT_FALSE(!At("/vm/count/"));
  // The stored text stays "07" even at an int path, so it does not equal the text "7".
  At("/vm/count/") = "07";
  EXPECT_FALSE(At("/vm/count/") == 7);

  // Assigning a proxy copies the value; the proxies keep their paths.
  vmdb::ProxyContext name = At("/vm/name/");
  // Initialization gives the proxy its path; the assignment on the next line writes a value to
  // that path and does not redirect the proxy to name.
  vmdb::ProxyContext copy = At("/vm/list/#1/name/");
  copy = name;
  EXPECT_EQ(std::string(app->Get("/vm/list/#1/name/")), "alpha");
  At("/vm/name/") = "changed";
  EXPECT_EQ(std::string(copy), "alpha");
  EXPECT_EQ(copy.GetAbsPath(), "/vm/list/#1/name/");

  // A relative proxy follows the Context's current path.
  vmdb::ProxyContext rel = At("name/");
  app->SetCurrentPath("/vm/");
  EXPECT_EQ(std::string(rel), "changed");
  app->SetCurrentPath("/vm/list/#1/");
  EXPECT_EQ(std::string(rel), "alpha");
  app->SetCurrentPath("/");

  // Registrations belong to the Context, not to the proxy.
  int calls = 0;
  // The proxy is a temporary that is gone after this statement, yet the slot is still called. A
  // second temporary on the same path can remove the registration below, since a null record
  // selects by path.
  At("/vm/name/").Register(vmdb::Context::Slot([&] { calls++; }), false);
  other().Set("/vm/name/", "again");
  Settle();
  EXPECT_EQ(calls, 1);
  At("/vm/name/").UnregisterCallback(nullptr);
  other().Set("/vm/name/", "more");
  Settle();
  EXPECT_EQ(calls, 1);

  At("/vm/name/").Unset();
  EXPECT_FALSE(At("/vm/name/").IsSet());
  // A path outside the schema is an error, not merely unset.
  EXPECT_THROW((void)At("/vm/nowhere/").IsSet(), vmdb::Error);
}

// A proxy and an iterator each hold one counted reference to their Context, so
// the Context outlives every other reference to it and dies with the last one.
TEST_F(VmdbContextTest, ProxiesAndIteratorsKeepTheirContextAlive) {
  int deaths = 0;
  vmdb::Ref<vmdb::Context> ctx = app->Clone(VMDB_CLONE_USER);
  // sigc::trackable runs this callback from its destructor, which makes the Context's death
  // visible without a subclass.
  ctx->add_destroy_notify_callback(&deaths, [](void *data) -> void * {
    (*(int *)data)++;
    return nullptr;
  });
  // A plain pointer for reading the count once ctx is empty; it stays valid because the proxy and
  // the iterator still hold references.
  vmdb::Context *raw = ctx.Get();
  {
    vmdb::ProxyContext proxy = vmdb::ProxyContext::Make(ctx, "/vm/name/");
    EXPECT_EQ(raw->GetRefCount(), 2);
    vmdb::ArrayIterator it(ctx, "/vm/list/#/");
    EXPECT_EQ(raw->GetRefCount(), 3);
    ctx = vmdb::Ref<vmdb::Context>();
    // Giving up ctx took the count from 3 to 2, one each for the proxy and the iterator.
    EXPECT_EQ(raw->GetRefCount(), 2);
    proxy = "kept"; // the proxy still works on its Context
    EXPECT_EQ(std::string(app->Get("/vm/name/")), "kept");
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

TEST_F(VmdbContextTest, ArrayIteratorWalksTheElementsInOrder) {
  // An array without elements gives an iterator that is invalid from the start, so a loop on
  // IsValid runs zero times.
  vmdb::ArrayIterator empty = At("/vm/list/#/").GetIterator();
  EXPECT_FALSE(empty.IsValid());

  std::vector<std::string> made;
  for (int i = 0; i < 3; i++) {
    // NewArrayIndex supplies the element's path, and setting a value below it gives the walk
    // something to find. The paths are kept in creation order.
    std::string elem = app->NewArrayIndex("/vm/list/#/");
    app->Set(elem + "name/", i);
    made.push_back(elem);
  }
  std::vector<std::string> walked;
  for (vmdb::ArrayIterator it = At("/vm/list/#/").GetIterator(); it.IsValid(); ++it) {
    walked.push_back(it.GetPath());
  }
  // Compares order and spelling at once: GetPath must return each element's path exactly as
  // NewArrayIndex gave it.
  EXPECT_EQ(walked, made);
}

} // namespace
