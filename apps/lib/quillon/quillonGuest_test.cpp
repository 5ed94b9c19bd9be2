// Guest operations against the VM-process stand-in: every request body as the
// stand-in logs it, the results it gives from canned replies (also after an
// error, and with the defaults and 10001 for a body too short), a VM without
// its process, and the keyboard map under the test's "libdir".
#include "apps/lib/quillon/quillonGuest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonDevice.h"
#include "apps/lib/quillon/quillonGuestInt.h"
#include "apps/lib/quillon/quillonHostDisk.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMMsg.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/disklib/diskLib.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/countOf.h"
#include "lib/testing/hexBytes.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

// The hex of a little-endian word, of a string with its NUL, of n zero bytes.
std::string W(uint32 v) {
  // Eight hex digits and the NUL. The low byte comes first, as on the wire: W(1234) is 0x4d2 and
  // gives "d2040000".
  char out[9];
  snprintf(out, sizeof out, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
           v >> 24);
  return out;
}
// S("abc") gives "61626300", so a body written with it carries the string's NUL. Iterating as
// unsigned char keeps a byte from 0x80 up from being sign-extended, which would print "ffffff.."
// and be cut to a wrong pair.
std::string S(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out + "00";
}
// Two digits for each byte, so Z(64) is 128 characters long.
std::string Z(size_t n) {
  return std::string(2 * n, '0');
}

// One call under test. Run passes it the fixture's VM and a fresh job; a call on another handle
// ignores the first argument.
typedef std::function<void(QuillonHandle vm, QuillonHandle job)> GuestCall;

// Clears the VM's pointer when the channel reports its end, so that Detach does not take out and
// close a channel that has already gone.
void OnClosed(void *data, QuillonVMMsgChannel *, Bool) {
  static_cast<QuillonVMState *>(data)->channel = nullptr;
}

// Standalone, as the command-line tool runs it, with a VM opened offline whose
// channel the test attaches to a stand-in VM process.
class QuillonGuestTest : public qtest::QuillonLibTest {
 protected:
  // Set in the constructor because the base SetUp, which runs later, has to find it.
  QuillonGuestTest() { standalone_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    std::string config = dir_.Path("a.rux");
    qtest::WriteFile(config, "config.version = \"8\"\nvirtualHW.version = \"4\"\n");
    // No VM exists yet, so Run passes 0 for it and the call works on host_ instead.
    ASSERT_EQ(Run([&](QuillonHandle, QuillonHandle job) {
                QuillonVM_Open(host_, nullptr, config.c_str(), QUILLON_VMOPEN_OFFLINE, nullptr,
                               job);
              }),
              QUILLON_OK);
    // The handle read from the result is a reference of the test's own; TearDown gives it back.
    ASSERT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm_, 0), QUILLON_OK);
    // The record is what Attach and Detach lock, and the state is where they store the channel.
    // Both stay usable as long as vm_ is held.
    rec_ = QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, reinterpret_cast<void **>(&state_));
    ASSERT_NE(rec_, nullptr);
  }
  // The channel is closed first, while the VM's record is still held by vm_. The wait for the
  // asynchronous operations comes before the base takes down what they may still be using.
  void TearDown() override {
    Detach();
    Quillon_ReleaseHandle(job_);
    Quillon_ReleaseHandle(vm_);
    QuillonAsyncOp_WaitAllEnded();
    QuillonLibTest::TearDown();
  }
  // A stand-in VM process with these controls, and the VM's channel to it.
  void Attach(qtest::VMProcess *process, const std::string &name,
              const std::vector<std::string> &controls) {
    // A test may attach a second process to the same VM. The earlier channel has to be closed
    // here, since the pointer to it is overwritten below.
    Detach();
    ASSERT_TRUE(process->Start(places_, name, controls));
    QuillonVMMsgOwner owner = {vm_, state_, state_, nullptr, OnClosed};
    // The poll lock is taken before the handle's lock, here and in Detach; taking them the other
    // way round in one place could deadlock. The channel is stored before either is released, so
    // nobody holding one of them sees a connected VM without its channel.
    QuillonAsyncOp_LockPoll();
    QuillonHandle_Lock(rec_);
    QuillonVMMsgChannel *channel = nullptr;
    QuillonErrorCode error = QuillonVMMsg_Connect(process->Cfg().c_str(), &owner, &channel);
    state_->channel = channel;
    QuillonHandle_Unlock(rec_);
    QuillonAsyncOp_UnlockPoll();
    // Checked after the unlocking, because a failed ASSERT returns from the function and would
    // leave both locks held.
    ASSERT_EQ(error, QUILLON_OK);
  }
  void Detach() {
    // There is no record when SetUp failed before its lookup, or when a derived TearDown has
    // already detached and cleared it.
    if (rec_ == nullptr) {
      return;
    }
    QuillonAsyncOp_LockPoll();
    QuillonHandle_Lock(rec_);
    // The pointer is taken out under the handle's lock, but the channel is closed after that lock
    // is released, with the poll lock still held. From then on the VM counts as having no process.
    QuillonVMMsgChannel *channel = static_cast<QuillonVMMsgChannel *>(state_->channel);
    state_->channel = nullptr;
    QuillonHandle_Unlock(rec_);
    QuillonVMMsg_Close(channel);
    QuillonAsyncOp_UnlockPoll();
  }
  // The call on a fresh job; the job's error once it completed (-1 when it did
  // not within 20 s).
  QuillonErrorCode Run(const GuestCall &call) {
    // The previous job lives until the next Run, so the Result helpers can read its properties in
    // between. Whatever a test wants from a result it must read before it calls Run again.
    Quillon_ReleaseHandle(job_);
    job_ = 0;
    EXPECT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    int fd = QuillonJob_GetWakeupFd(job_); // before the job can complete
    call(vm_, job_);
    Bool complete = FALSE;
    // A job that completed inside the call is not waited for. Otherwise the descriptor is polled
    // for up to 20000 ms; a descriptor below 0 counts as a failure at once.
    if (fd < 0 || (QuillonJob_IsComplete(job_, &complete) == QUILLON_OK && !complete &&
                   WaitUntil_Fd(fd, POLLIN, 20000, nullptr) != 1)) {
      ADD_FAILURE() << "the job did not complete";
      return -1;
    }
    return QuillonJob_GetError(job_);
  }
  int32 ResultInt(QuillonPropertyId id) {
    // Starts at -1, so a property that was not written cannot pass for the default 0 that a failed
    // operation gives.
    int32 v = -1;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, id, &v, 0), QUILLON_OK) << id;
    return v;
  }
  Bool ResultBool(QuillonPropertyId id) {
    // 2 is neither TRUE nor FALSE, so a value left unwritten fails a comparison with either.
    Bool v = 2;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, id, &v, 0), QUILLON_OK) << id;
    return v;
  }
  // "(none)" for no string.
  std::string ResultString(QuillonPropertyId id) {
    // The string comes back as a copy that the caller frees. A property that exists but holds no
    // string gives "(none)", which differs from an empty string, "".
    char *v = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, id, &v, 0), QUILLON_OK) << id;
    std::string out = v != nullptr ? v : "(none)";
    free(v);
    return out;
  }

  cnxTest::ScopedPlaces places_;
  // The job of the last Run, 0 before the first; its result is what the Result helpers read.
  QuillonHandle job_ = 0;
  QuillonHandle vm_ = 0;
  // Null until SetUp has looked the VM up; Detach takes that as nothing to do.
  QuillonHandleRecord *rec_ = nullptr;
  QuillonVMState *state_ = nullptr;
};

TEST_F(QuillonGuestTest, EveryRequestBodyAsTheProcessReceivesIt) {
  // The keyboard map belongs to the whole process, so one left by another test could still be
  // current. A failed load drops it, and the typing case below starts from this test's file.
  EXPECT_EQ(QuillonVM_LoadKeyMap("no-such-map"), QUILLON_FAIL);
  ASSERT_EQ(mkdir(dir_.Path("home/xkeymap").c_str(), 0755), 0);
  // Typing fails with 1 when its map cannot be loaded, so the file is there although the one
  // typing case sends no characters.
  qtest::WriteFile(dir_.Path("home/xkeymap/us101"), "a = \"38\"\n");
  qtest::VMProcess process;
  ASSERT_NO_FATAL_FAILURE(Attach(&process, "vm.rux", {}));
  const uint8 lanBody[] = {0x0a, 0x0b, 0x0c};
  // The options field is the one that travels beside the body. A program's options 3 go into the
  // body's first word and leave this field 0, while InstallTools puts its 5 here and sends an
  // empty body.
  struct Case {
    const char *name;
    GuestCall call;
    uint32 code;
    uint32 options;
    std::string body;
    // Counted by hand apart from the hex, so that a slip in writing the expected body shows up as
    // such and not as a fault of the request.
    size_t size; // the body's size in bytes, where it matters on its own
  };
  // Sizes are written as the fixed part plus the characters: 14 + 4 is three words, two NULs and
  // "/bin". Length words leave out the NUL. In the script case the 7 in the body is the length of
  // "/bin/sh"; the options, 7 as well, are not sent. In the tools wait the 300 is followed by a
  // word of all ones.
  const Case cases[] = {
      {"a program without arguments",
       [](QuillonHandle vm, QuillonHandle job) {
         // No arguments go out as length 0 and a lone NUL, so the body has the same layout with
         // and without them.
         QuillonVM_RunProgramInGuest(vm, "/bin", nullptr, 0, job);
       },
       4, 0, W(0) + W(4) + W(0) + S("/bin") + "00", 14 + 4},
      {"a program with arguments and options",
       [](QuillonHandle vm, QuillonHandle job) {
         // The options 3 lead the body, then the lengths 4 and 2, then both strings in the same
         // order.
         QuillonVM_RunProgramInGuest(vm, "/bin", "-l", 3, job);
       },
       4, 0, W(3) + W(4) + W(2) + S("/bin") + S("-l"), 14 + 4 + 2},
      {"an empty text to type",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_TypeKeystrokes(vm, "", job); }, 7, 0,
       W(0), 4},
      {"read a registry integer",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_ReadGuestRegistryInt(vm, "key", job); },
       8, 0, W(3) + W(0) + W(0) + S("key"), 13 + 3},
      {"read a registry string",
       [](QuillonHandle vm, QuillonHandle job) {
         // The same body as for the integer read: the name's length, two zero words and the name.
         // Just the code tells the process which type is wanted.
         QuillonVM_ReadGuestRegistryString(vm, "key", job);
       },
       9, 0, W(3) + W(0) + W(0) + S("key"), 13 + 3},
      {"write a registry integer",
       [](QuillonHandle vm, QuillonHandle job) {
         // The third word is the value's size, 4 for an integer, and the value follows the name's
         // NUL: 0x01020304 goes as "04030201". That makes 12 + 1 + 1 + 4 = 18 bytes.
         QuillonVM_WriteGuestRegistryInt(vm, "n", 0x01020304, job);
       },
       10, 0, W(1) + W(0) + W(4) + S("n") + W(0x01020304), 17 + 1},
      {"write a registry string",
       [](QuillonHandle vm, QuillonHandle job) {
         // Here the third word is the string's length without its NUL, 3 for "abc", though the NUL
         // is sent too.
         QuillonVM_WriteGuestRegistryString(vm, "n", "abc", job);
       },
       11, 0, W(1) + W(0) + W(3) + S("n") + S("abc"), 18},
      {"write a registry string without a value",
       [](QuillonHandle vm, QuillonHandle job) {
         // The value is not a required string: null is written as an empty one and the job ends
         // with 0, not 3.
         QuillonVM_WriteGuestRegistryString(vm, "n", nullptr, job);
       },
       11, 0, W(1) + W(0) + W(0) + S("n") + "00", 14 + 1},
      {"copy from the guest",
       [](QuillonHandle vm, QuillonHandle job) {
         // The host path comes first in the body although this call takes the guest path first.
         // Both copy directions share the layout, with lengths 2 and 4 here, so the operation code
         // alone gives the direction.
         QuillonVM_CopyFileFromGuest(vm, "G:/g", "/h", job);
       },
       12, 0, W(0) + W(2) + W(4) + S("/h") + S("G:/g"), 14 + 6},
      {"copy to the guest: the same body",
       [](QuillonHandle vm, QuillonHandle job) {
         QuillonVM_CopyFileToGuest(vm, "/h", "G:/g", job);
       },
       13, 0, W(0) + W(2) + W(4) + S("/h") + S("G:/g"), 14 + 6},
      {"delete a guest file",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_DeleteFileInGuest(vm, "/f", job); }, 18,
       0, W(0) + W(2) + S("/f"), 9 + 2},
      {"test a guest file",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_FileExistsInGuest(vm, "/f", job); }, 19,
       0, W(0) + W(2) + S("/f"), 9 + 2},
      {"test a registry key",
       [](QuillonHandle vm, QuillonHandle job) {
         // Two words and a NUL make the fixed 9 bytes, as for the two guest file calls above: a
         // zero word, the length, the string.
         QuillonVM_RegistryKeyExistsInGuest(vm, "HKLM", job);
       },
       22, 0, W(0) + W(4) + S("HKLM"), 9 + 4},
      {"install the tools",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_InstallTools(vm, 5, job); }, 25, 5, "",
       0},
      {"operation 26",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_Operation26(vm, 0, job); }, 26, 0, "",
       0},
      {"operation 28",
       [](QuillonHandle vm, QuillonHandle job) {
         // The length is 1 + 4 + 64 + 10 words of 4 = 109 bytes. The arguments 2 to 6 differ from
         // the other words, so the body shows where the second to the sixth land. The call's own
         // return value is checked here, and the job's error by Run.
         EXPECT_EQ(QuillonVM_Operation28(vm, 1, 2, 3, 4, 5, 6, job), QUILLON_OK);
       },
       28, 0,
       "01" + W(1) + Z(64) + W(2) + W(3) + W(4) + W(1) + W(5) + W(1) + W(1) + W(0) + W(0) + W(6),
       109},
      {"the LAN segment table",
       [&](QuillonHandle vm, QuillonHandle job) {
         // The three bytes go out unchanged, with no length word before them, and the 2 travels
         // beside the body.
         EXPECT_EQ(QuillonVM_SendLANSegmentMessage(vm, lanBody, sizeof lanBody, 2, job),
                   QUILLON_OK);
       },
       30, 2, "0a0b0c", 3},
      {"freeze",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_SyncDriverFreeze(vm, "C:", TRUE, job); },
       32, 0, W(1) + W(2) + S("C:"), 9 + 2},
      {"thaw",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_SyncDriverThaw(vm, FALSE, job); }, 33, 0,
       W(0) + W(0), 8},
      {"device operation 34",
       [](QuillonHandle vm, QuillonHandle job) {
         // Both lengths stand between the first number and the other two, ahead of the strings: 1,
         // then 2 and 1 for "ab" and "c", then 2 and 3. Five words and two NULs make the fixed 22
         // bytes.
         QuillonVM_DeviceOperation34(vm, 1, "ab", "c", 2, 3, job);
       },
       34, 0, W(1) + W(2) + W(1) + W(2) + W(3) + S("ab") + S("c"), 22 + 3},
      {"device operation 35",
       [](QuillonHandle vm, QuillonHandle job) {
         // The layout of operation 34 with its second string empty: length 0 and a lone NUL.
         QuillonVM_DeviceOperation35(vm, 1, "ab", 2, 3, job);
       },
       35, 0, W(1) + W(2) + W(0) + W(2) + W(3) + S("ab") + "00", 22 + 2},
      {"wait for the tools",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_WaitForTools(vm, 300, job); }, 37, 0,
       W(300) + W(0xFFFFFFFFu), 8},
      {"count the shared folders",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_GetNumSharedFolders(vm, job); }, 40, 0,
       "", 0},
      {"a shared folder's state",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_GetSharedFolderState(vm, 2, job); }, 41,
       0, W(0) + W(2) + W(0) + W(0), 16},
      {"edit a shared folder",
       [](QuillonHandle vm, QuillonHandle job) {
         // The flags 9 appear nowhere in the expected body; its first word is 4 here and also when
         // a folder is added with flags 0.
         QuillonVM_EditSharedFolder(vm, "sf", "/h", 9, job);
       },
       42, 0, W(4) + W(2) + W(2) + S("sf") + S("/h"), 14 + 4},
      {"remove a shared folder",
       [](QuillonHandle vm, QuillonHandle job) { QuillonVM_RemoveSharedFolder(vm, "sf", 1, job); },
       43, 0, W(1) + W(0) + W(2) + W(0) + S("sf"), 17 + 2},
      {"add a shared folder",
       [](QuillonHandle vm,
          QuillonHandle job) { QuillonVM_AddSharedFolder(vm, "sf", "/h", 0, job); },
       44, 0, W(4) + W(2) + W(2) + S("sf") + S("/h"), 14 + 4},
      {"run a script",
       [](QuillonHandle vm,
          QuillonHandle job) { QuillonVM_RunScriptInGuest(vm, "/bin/sh", "ls", 7, job); },
       45, 0, W(0) + W(7) + W(2) + S("/bin/sh") + S("ls"), 14 + 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Two hex digits for each byte.
    EXPECT_EQ(c.body.size(), 2 * c.size);
    EXPECT_EQ(Run(c.call), QUILLON_OK);
    // The line is matched from " op " to its line end. Without the "\n" a longer body that merely
    // begins with the expected one would match as well.
    std::string line = " op " + std::to_string(c.code) + " options " + std::to_string(c.options) +
                       " body " + c.body + "\n";
    EXPECT_TRUE(process.Logged(line)) << line << process.Log();
  }
}

TEST_F(QuillonGuestTest, ResultsFromTheRepliesAlsoAfterAnErrorOrAShortBody) {
  // The check runs after the job has completed and reads the properties through job_, so it sees
  // the result of that one call.
  struct Case {
    const char *name;
    GuestCall call;
    QuillonErrorCode error;
    std::function<void()> check;
  };
  // Each control names an operation code before the colon. Code 40 has both a reply of 2 and the
  // error 3003: the failed count must then report the default 0, not the 2.
  const std::vector<std::string> good = {
      "--automation-error=19:3003",
      "--automation-reply-hex=4:" + W(7) + W(1234),
      "--automation-reply-hex=8:" + W(42),
      "--automation-reply-hex=9:" + S("val"),
      "--automation-reply-hex=22:01",
      "--automation-reply-hex=40:" + W(2),
      "--automation-reply-hex=41:" + W(3) + W(0) + W(5) + S("abc") + S("/host"),
      "--automation-error=40:3003",
  };
  // Code 4 gets one word of two, 8 two bytes of four, 9 "val" without its NUL, 40 one byte of
  // four, and 41 a name but no path. The last one, for 22, is long enough: it is an answer of
  // zero.
  const std::vector<std::string> shortBodies = {
      "--automation-reply-hex=4:" + W(7),
      "--automation-reply-hex=8:0102",
      "--automation-reply-hex=9:76616c",
      "--automation-reply-hex=40:02",
      "--automation-reply-hex=41:" + W(3) + W(0) + W(5) + S("abc"),
      "--automation-reply-hex=22:" + W(0),
  };
  // The calls are named here because both tables use them, once against whole replies and once
  // against short ones.
  auto exists = [](QuillonHandle vm, QuillonHandle job) {
    QuillonVM_FileExistsInGuest(vm, "/f", job);
  };
  auto key = [](QuillonHandle vm, QuillonHandle job) {
    QuillonVM_RegistryKeyExistsInGuest(vm, "HKLM", job);
  };
  auto program = [](QuillonHandle vm, QuillonHandle job) {
    QuillonVM_RunProgramInGuest(vm, "/bin/true", nullptr, 0, job);
  };
  auto readInt = [](QuillonHandle vm, QuillonHandle job) {
    QuillonVM_ReadGuestRegistryInt(vm, "k", job);
  };
  auto readString = [](QuillonHandle vm, QuillonHandle job) {
    QuillonVM_ReadGuestRegistryString(vm, "k", job);
  };
  auto count = [](QuillonHandle vm, QuillonHandle job) { QuillonVM_GetNumSharedFolders(vm, job); };
  auto folder = [](QuillonHandle vm, QuillonHandle job) {
    QuillonVM_GetSharedFolderState(vm, 0, job);
  };

  // Whole replies, and errors.
  qtest::VMProcess first;
  // Both processes live to the end of the test; attaching the second one detaches the VM from the
  // first.
  ASSERT_NO_FATAL_FAILURE(Attach(&first, "vm.rux", good));
  const Case whole[] = {
      {"a failed exists test", exists, 3003,
       [&] { EXPECT_EQ(ResultBool(QUILLON_PROP_JOB_GUEST_EXISTS), FALSE); }},
      {"a key that exists", key, QUILLON_OK,
       [&] { EXPECT_EQ(ResultBool(QUILLON_PROP_JOB_GUEST_EXISTS), TRUE); }},
      {"exit code and pid", program, QUILLON_OK,
       [&] {
         // The reply is W(7) + W(1234): the exit code lies at offset 0 and the pid at offset 4.
         EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_GUEST_EXIT), 7);
         EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_GUEST_PID), 1234);
       }},
      {"a registry integer", readInt, QUILLON_OK,
       [&] { EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_GUEST_INT), 42); }},
      {"a registry string", readString, QUILLON_OK,
       [&] { EXPECT_EQ(ResultString(QUILLON_PROP_JOB_GUEST_STRING), "val"); }},
      {"a failed count", count, 3003,
       [&] { EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_SHARED_COUNT), 0); }},
      {"a shared folder", folder, QUILLON_OK,
       [&] {
         // The body is the name's length 3, a zero word, the flags 5, then "abc" and "/host", each
         // with its NUL.
         EXPECT_EQ(ResultString(QUILLON_PROP_JOB_SHARED_NAME), "abc");
         EXPECT_EQ(ResultString(QUILLON_PROP_JOB_SHARED_PATH), "/host");
         EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_SHARED_FLAGS), 5);
       }},
  };
  for (const Case &c : whole) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.call), c.error);
    // Read for the failed calls too: the result names the VM whatever the error.
    QuillonHandle about = 0;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &about, 0), QUILLON_OK);
    EXPECT_EQ(about, vm_);
    Quillon_ReleaseHandle(about); // a reference of its own
    c.check();
  }

  // Bodies too short for what they should carry: 10001 and the defaults.
  qtest::VMProcess second;
  ASSERT_NO_FATAL_FAILURE(Attach(&second, "vm2.rux", shortBodies));
  const Case shortOnes[] = {
      {"exit code without the pid", program, QUILLON_INVALID_MESSAGE_BODY,
       [&] {
         // The 7 was there to be read, but a reply that lacks one field gives none of them: the
         // exit code falls back to 0 together with the pid.
         EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_GUEST_EXIT), 0);
         EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_GUEST_PID), 0);
       }},
      {"half a registry integer", readInt, QUILLON_INVALID_MESSAGE_BODY,
       [&] { EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_GUEST_INT), 0); }},
      {"a registry string without its NUL", readString, QUILLON_INVALID_MESSAGE_BODY,
       [&] { EXPECT_EQ(ResultString(QUILLON_PROP_JOB_GUEST_STRING), "(none)"); }},
      {"half a count", count, QUILLON_INVALID_MESSAGE_BODY,
       [&] { EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_SHARED_COUNT), 0); }},
      {"a shared folder without its host path", folder, QUILLON_INVALID_MESSAGE_BODY,
       [&] {
         // The name "abc" and the flags 5 were complete in the body; the missing path still takes
         // both back to their defaults.
         EXPECT_EQ(ResultString(QUILLON_PROP_JOB_SHARED_NAME), "(none)");
         EXPECT_EQ(ResultString(QUILLON_PROP_JOB_SHARED_PATH), "(none)");
         EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_SHARED_FLAGS), 0);
       }},
      {"an exists answer of zero", key, QUILLON_OK,
       [&] { EXPECT_EQ(ResultBool(QUILLON_PROP_JOB_GUEST_EXISTS), FALSE); }},
  };
  for (const Case &c : shortOnes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.call), c.error);
    c.check();
  }
}

// The name claims 0xFFFFFFF0 bytes in a body of 19. In 32 bits that length plus 16 is 0, so an end
// computed by adding it to an offset could appear to lie inside the body. The reply has to be
// refused with 10001 and no path.
TEST_F(QuillonGuestTest, ASharedFolderNameLengthPastTheBodyReadsNothingOutside) {
  qtest::VMProcess process;
  ASSERT_NO_FATAL_FAILURE(
      Attach(&process, "vm.rux",
             {"--automation-reply-hex=41:" + W(0xFFFFFFF0u) + W(0) + W(5) + S("abc") + S("/h")}));
  EXPECT_EQ(
      Run([](QuillonHandle vm, QuillonHandle job) { QuillonVM_GetSharedFolderState(vm, 0, job); }),
      QUILLON_INVALID_MESSAGE_BODY);
  EXPECT_EQ(ResultString(QUILLON_PROP_JOB_SHARED_PATH), "(none)");
}

TEST_F(QuillonGuestTest, TheToolsWaitEndsWhenTheToolsAnswerLate) {
  qtest::VMProcess process;
  ASSERT_NO_FATAL_FAILURE(Attach(&process, "vm.rux", {"--automation-reply-delay=37:300"}));
  // Taken before the request goes out, so the elapsed time covers the whole delay of the reply.
  // The 300 of the control is in milliseconds, while the 300 passed to the call is a timeout in
  // seconds; the wait must end with the answer, long before that timeout.
  int64 start = WaitUntil_NowMs();
  EXPECT_EQ(Run([](QuillonHandle vm, QuillonHandle job) { QuillonVM_WaitForTools(vm, 300, job); }),
            QUILLON_OK);
  EXPECT_GE(WaitUntil_NowMs() - start, 300);
}

TEST_F(QuillonGuestTest, AVMWithoutItsProcessGetsNothingSent) {
  // No process is attached in this test. The calls cover requests with strings, with options
  // alone, with a timeout and for a device. The typing call expects 3006 although no map is
  // written here, so the missing process has to be what it reports.
  const GuestCall calls[] = {
      [](QuillonHandle vm, QuillonHandle job) {
        QuillonVM_RunProgramInGuest(vm, "/bin", nullptr, 0, job);
      },
      [](QuillonHandle vm, QuillonHandle job) { QuillonVM_TypeKeystrokes(vm, "a", job); },
      [](QuillonHandle vm, QuillonHandle job) { QuillonVM_FileExistsInGuest(vm, "/f", job); },
      [](QuillonHandle vm, QuillonHandle job) { QuillonVM_InstallTools(vm, 0, job); },
      [](QuillonHandle vm, QuillonHandle job) { QuillonVM_WaitForTools(vm, 300, job); },
      [](QuillonHandle vm, QuillonHandle job) { QuillonVM_GetSharedFolderState(vm, 0, job); },
      [](QuillonHandle vm, QuillonHandle job) {
        QuillonVM_DeviceOperation35(vm, 1, "a", 2, 3, job);
      },
  };
  int i = 0;
  for (const GuestCall &call : calls) {
    // The calls have no names; the trace gives the position in the list, from 0.
    SCOPED_TRACE(i++);
    EXPECT_EQ(Run(call), QUILLON_VM_NOT_RUNNING);
  }
  const uint8 body[] = {1};
  // Unlike the calls above, a segment message without a channel is not an error: the call returns
  // 0 and the job ends with 0.
  EXPECT_EQ(Run([&](QuillonHandle vm, QuillonHandle job) {
              EXPECT_EQ(QuillonVM_SendLANSegmentMessage(vm, body, sizeof body, 0, job), QUILLON_OK);
            }),
            QUILLON_OK);
  // Called directly and not through Run, because this error is returned and the job is left alone:
  // on a fresh job Run would wait its 20 s for nothing.
  EXPECT_EQ(QuillonVM_Operation28(vm_, 1, 2, 3, 4, 5, 6, job_), QUILLON_VM_NOT_RUNNING);
  // A missing string or another kind of handle: 3.
  EXPECT_EQ(Run([](QuillonHandle vm, QuillonHandle job) {
              // The VM still has no process, so the 3 also shows that a missing string is reported
              // ahead of 3006.
              QuillonVM_CopyFileToGuest(vm, "/h", nullptr, job);
            }),
            QUILLON_INVALID_ARG);
  EXPECT_EQ(
      Run([&](QuillonHandle, QuillonHandle job) { QuillonVM_DeleteFileInGuest(host_, "/f", job); }),
      QUILLON_INVALID_ARG);
  // Returned without completing the job, so again no Run.
  EXPECT_EQ(QuillonVM_SendLANSegmentMessage(host_, body, sizeof body, 0, job_),
            QUILLON_INVALID_ARG);
}

TEST_F(QuillonGuestTest, TheKeyboardMapComesFromLibdirAndIsLoadedOnce) {
  // A name no file has empties the cache another test may have filled.
  EXPECT_EQ(QuillonVM_LoadKeyMap("no-such-map"), QUILLON_FAIL);
  std::string maps = dir_.Path("home/xkeymap");
  ASSERT_EQ(mkdir(maps.c_str(), 0755), 0);
  // The map's values are decimal: "38" goes out as W(38), "26000000".
  qtest::WriteFile(maps + "/us101", "a = \"38\"\nb = \"56\"\n");
  qtest::VMProcess process;
  ASSERT_NO_FATAL_FAILURE(Attach(&process, "vm.rux", {}));
  auto type = [](const char *text) {
    // Captures the pointer, not the characters; that holds because the tests pass string literals.
    return [text](QuillonHandle vm, QuillonHandle job) { QuillonVM_TypeKeystrokes(vm, text, job); };
  };
  // A character the map lacks goes as 0.
  EXPECT_EQ(Run(type("ab1")), QUILLON_OK);
  // The count 3 comes first, then one word for each character: 38 for a, 56 for b, 0 for the
  // unmapped 1.
  EXPECT_TRUE(process.Logged(" op 7 options 0 body " + W(3) + W(38) + W(56) + W(0) + "\n"))
      << process.Log();
  // The map stays for the same name in any case, though its file went.
  ASSERT_EQ(unlink((maps + "/us101").c_str()), 0);
  // No file is left to read, so success can come only from the map already held, and the name must
  // have matched without regard to case.
  EXPECT_EQ(QuillonVM_LoadKeyMap("US101"), QUILLON_OK);
  EXPECT_EQ(Run(type("ba")), QUILLON_OK);
  EXPECT_TRUE(process.Logged(" op 7 options 0 body " + W(2) + W(56) + W(38) + "\n"))
      << process.Log();
  // Another name drops it; without its file the keystrokes fail unsent.
  EXPECT_EQ(QuillonVM_LoadKeyMap("none"), QUILLON_FAIL);
  // The failed load of "none" left no current map, and the file of "us101" is gone, so typing
  // cannot load it again.
  EXPECT_EQ(Run(type("a")), QUILLON_FAIL);
  // Three texts were typed after the process was attached; the log holds two, so the failed one
  // was not sent.
  EXPECT_EQ(qtest::CountOf(process.Log(), " op 7 options "), 2u) << process.Log();
  EXPECT_EQ(QuillonVM_LoadKeyMap(nullptr), QUILLON_INVALID_ARG);
}

// A VM registered with host services, whose process is the stand-in host
// services start (with its automation side): its disks, described by the
// process while it runs and read from the disk file while it is off, and its
// upgrade, run by the process host services start for the job.
class QuillonGuestHostedTest : public QuillonGuestTest {
 protected:
  // Added to the standalone setting of the base class, and likewise set before any SetUp runs.
  QuillonGuestHostedTest() { hostServices_ = true; }
  void SetUp() override {
    // Set before the base SetUp, so that the path to the process is in place by the time the
    // library comes up.
    rux_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN);
    QuillonGuestTest::SetUp();
    log_ = dir_.Path("rux.log");
    // In place before a test starts any process; the tests read what the processes did from this
    // file.
    ruxLog_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_STANDIN_LOG", log_.c_str());
    qtest::MakeSafeTmpDir();
    // A sparse disk of 2048 sectors, named from the VM's folder.
    ASSERT_TRUE(qtest::MakeSmallDisk(dir_.Path("d.qdsk")));
    cfg_ = dir_.Path("vm.rux");
    WriteConfig();
  }
  // Writes to the current cfg_, so a test that changes the path calls it again. The devices are
  // one of each kind the tests need: a disk on a file, named relative to the VM's folder, a disk
  // on a host device with write-through, and a network card that sits on neither disk bus. The
  // hardware version 4 is the starting point for the upgrades.
  void WriteConfig() {
    qtest::WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                           "guestOS = \"otherlinux\"\n"
                           "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"d.qdsk\"\n"
                           "scsi0.present = \"TRUE\"\nscsi0:2.present = \"TRUE\"\n"
                           "scsi0:2.deviceType = \"rawDisk\"\nscsi0:2.fileName = \"raw.qdsk\"\n"
                           "scsi0:2.writeThrough = \"TRUE\"\n"
                           "ethernet0.present = \"TRUE\"\n");
  }
  void TearDown() override {
    Detach();
    // A test may have pointed rec_ at the registered VM, whose handle is released below. Cleared
    // here, it makes the Detach of the base TearDown return at once instead of using a record that
    // may be gone.
    rec_ = nullptr;
    Quillon_ReleaseHandle(fileDisk_);
    Quillon_ReleaseHandle(rawDisk_);
    Quillon_ReleaseHandle(nic_);
    Quillon_ReleaseHandle(disks_);
    QuillonGuestTest::TearDown();
    // The environment goes back after the base TearDown, when the library no longer needs it.
    ruxLog_.reset();
    rux_.reset();
  }
  // The VM registered, with the stand-in's controls for its process, and its
  // three devices.
  void OpenRegistered(std::vector<std::string> controls, uint32 flags = 0, bool devices = true) {
    controls.push_back("--automation-dir=" + places_.Run());
    // A member, because argv holds pointers into these strings; they stay valid after this
    // function returns.
    args_ = controls;
    std::vector<const char *> argv;
    for (const std::string &a : args_) {
      argv.push_back(a.c_str());
    }
    // The null pointer ends the list.
    argv.push_back(nullptr);
    // Set before the VM is opened, so that a process started for it later gets these controls.
    ASSERT_EQ(VMHS_SetRuxExtraArgs(QuillonHost_GetCurrent()->vmhs, argv.data()), 0);
    ASSERT_EQ(Run([&](QuillonHandle, QuillonHandle job) {
                QuillonVM_Open(host_, nullptr, cfg_.c_str(), flags, nullptr, job);
              }),
              QUILLON_OK);
    // From here on disks_ is the VM with the devices; vm_ remains the one opened offline by the
    // base SetUp.
    ASSERT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &disks_, 0), QUILLON_OK);
    if (!devices) {
      return;
    }
    // The first disk on each bus: ide0:1 here and scsi0:2 below.
    ASSERT_EQ(QuillonVM_GetDevice(disks_, QUILLON_ADAPTER_IDE, 0, QUILLON_HANDLETYPE_DISK, 0,
                                  &fileDisk_),
              QUILLON_OK);
    ASSERT_EQ(QuillonVM_GetDevice(disks_, QUILLON_ADAPTER_SCSI, 0, QUILLON_HANDLETYPE_DISK, 0,
                                  &rawDisk_),
              QUILLON_OK);
    ASSERT_EQ(QuillonVM_GetDevice(disks_, QUILLON_ADAPTER_NONE, 0, QUILLON_HANDLETYPE_NIC, 0,
                                  &nic_),
              QUILLON_OK);
  }
  QuillonErrorCode Describe(QuillonHandle device) {
    // Run passes vm_, which has none of these devices, so the call takes disks_ instead.
    return Run(
        [&](QuillonHandle, QuillonHandle job) { QuillonVM_GetDiskInfo(disks_, device, job); });
  }
  int64 ResultInt64(QuillonPropertyId id) {
    int64 v = -1;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, id, &v, 0), QUILLON_OK) << id;
    return v;
  }
  // Whether the result holds the property; the ids by their types.
  bool Has(QuillonPropertyId id) {
    char *v = nullptr;
    Bool b = FALSE;
    int64 n = 0;
    int32 i = 0;
    QuillonErrorCode err;
    switch (id) {
    case QUILLON_PROP_JOB_DISK_CAPACITY:
    case QUILLON_PROP_JOB_DISK_SECOND:
      err = QuillonHandle_GetProperties(job_, id, &n, 0);
      break;
    case QUILLON_PROP_JOB_DISK_TYPE:
      err = QuillonHandle_GetProperties(job_, id, &i, 0);
      break;
    case QUILLON_PROP_JOB_DISK_WRITETHRU:
      err = QuillonHandle_GetProperties(job_, id, &b, 0);
      break;
    default:
      err = QuillonHandle_GetProperties(job_, id, &v, 0);
      free(v);
      break;
    }
    return err == QUILLON_OK;
  }

  std::unique_ptr<qtest::ScopedEnv> rux_, ruxLog_;
  std::vector<std::string> args_;
  std::string cfg_, log_;
  QuillonHandle disks_ = 0; // the registered VM
  QuillonHandle fileDisk_ = 0, rawDisk_ = 0, nic_ = 0;
};

TEST_F(QuillonGuestHostedTest, ARunningVMDescribesItsDisksAndTheBackingAddsItsFigures) {
  // A control gives the device, the capacity, the second size, the type and, for the raw disk, the
  // host device; the checks below expect these values back.
  ASSERT_NO_FATAL_FAILURE(OpenRegistered({"--automation-disk=ide0:1:1048576:655360:2",
                                          "--automation-disk=scsi0:2:4096:512:9:/dev/sdq"}));
  // With the VM powered on its process is there to be asked, and the disk file is not read by the
  // library.
  ASSERT_EQ(Run([&](QuillonHandle, QuillonHandle job) {
              QuillonVM_PowerOn(disks_, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job);
            }),
            QUILLON_OK)
      << qtest::ReadFile(log_);

  // A disk on a file: the reply alone, since its backing has no host type.
  ASSERT_EQ(Describe(fileDisk_), QUILLON_OK) << qtest::ReadFile(log_);
  // The device name is built from the adapter and the unit: "ide0:1" has 6 characters, and a zero
  // word precedes that length.
  EXPECT_NE(qtest::ReadFile(log_).find(" op 47 options 0 body " + W(0) + W(6) + S("ide0:1") + "\n"),
            std::string::npos)
      << qtest::ReadFile(log_);
  EXPECT_EQ(ResultInt64(QUILLON_PROP_JOB_DISK_CAPACITY), 1048576);
  EXPECT_EQ(ResultInt64(QUILLON_PROP_JOB_DISK_SECOND), 655360);
  EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_DISK_TYPE), QUILLON_HOSTDISK_MONOLITHIC_SPARSE);
  // The process answered with an empty string, which is not the same as the "(none)" of a VM that
  // is powered off.
  EXPECT_EQ(ResultString(QUILLON_PROP_JOB_DISK_DEVICE), "");
  // Mode, host type and write-through come together or not at all.
  EXPECT_FALSE(Has(QUILLON_PROP_JOB_DISK_MODE));
  EXPECT_FALSE(Has(QUILLON_PROP_JOB_DISK_WRITETHRU));

  // A disk on a host device: its backing's mode, device type and write-through.
  ASSERT_EQ(Describe(rawDisk_), QUILLON_OK);
  EXPECT_NE(qtest::ReadFile(log_).find(" op 47 options 0 body " + W(0) + W(7) + S("scsi0:2") +
                                       "\n"),
            std::string::npos);
  EXPECT_EQ(ResultInt64(QUILLON_PROP_JOB_DISK_CAPACITY), 4096);
  EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_DISK_TYPE), QUILLON_HOSTDISK_FULL_DEVICE);
  EXPECT_EQ(ResultString(QUILLON_PROP_JOB_DISK_DEVICE), "/dev/sdq");
  // This and the write-through come from the VM's configuration, not from the reply. The mode is
  // not configured there, so the test asks just for some string.
  EXPECT_EQ(ResultString(QUILLON_PROP_JOB_DISK_HOST_TYPE), "rawDisk");
  EXPECT_NE(ResultString(QUILLON_PROP_JOB_DISK_MODE), "(none)");
  EXPECT_EQ(ResultBool(QUILLON_PROP_JOB_DISK_WRITETHRU), TRUE);

  // A device on no bus is refused unsent; another VM's device too.
  size_t sent = qtest::CountOf(qtest::ReadFile(log_), " op 47 ");
  EXPECT_EQ(Describe(nic_), QUILLON_INVALID_ARG);
  EXPECT_FALSE(Has(QUILLON_PROP_JOB_DISK_CAPACITY));
  // Here vm_ is the offline VM of the base class, while the disk belongs to disks_.
  EXPECT_EQ(
      Run([&](QuillonHandle vm, QuillonHandle job) { QuillonVM_GetDiskInfo(vm, fileDisk_, job); }),
      QUILLON_INVALID_ARG);
  EXPECT_EQ(qtest::CountOf(qtest::ReadFile(log_), " op 47 "), sent);
  // Ends the process before the teardown; the result is not checked.
  Run([&](QuillonHandle, QuillonHandle job) { QuillonVM_PowerOff(disks_, 0, job); });
}

TEST_F(QuillonGuestHostedTest, RepliesWithoutTheWholeDescriptionGiveNoFigures) {
  ASSERT_NO_FATAL_FAILURE(OpenRegistered({}));
  // The registered VM gets the channel to each stand-in.
  rec_ = QuillonHandle_Lookup(disks_, QUILLON_HANDLETYPE_VM, reinterpret_cast<void **>(&state_));
  ASSERT_NE(rec_, nullptr);
  struct Case {
    const char *name;
    std::string control;
    QuillonErrorCode want;
  };
  // Sixteen bytes carry both sizes but not the type that should follow; the last case sends a
  // reply without a body.
  const Case cases[] = {
      {"an error", "--automation-error=47:3003", 3003},
      {"sizes without the type", "--automation-reply-hex=47:" + W(1) + W(0) + W(2) + W(0),
       QUILLON_INVALID_MESSAGE_BODY},
      {"no body at all", "--automation-reply-flags=47:0", QUILLON_INVALID_MESSAGE_BODY},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::VMProcess process;
    // Each round has a process and a configuration name of its own, and Attach first drops the
    // channel to the one before.
    ASSERT_NO_FATAL_FAILURE(Attach(&process, "p" + std::to_string(i++) + ".rux", {c.control}));
    EXPECT_EQ(Describe(fileDisk_), c.want);
    // Every case here fails, so the figures must be missing altogether. The registry and folder
    // results, by contrast, are there with defaults after an error.
    EXPECT_EQ(Has(QUILLON_PROP_JOB_DISK_CAPACITY), c.want == QUILLON_OK);
    EXPECT_EQ(Has(QUILLON_PROP_JOB_DISK_DEVICE), c.want == QUILLON_OK);
    EXPECT_TRUE(process.Logged(" op 47 options 0 body " + W(0) + W(6) + S("ide0:1") + "\n"))
        << process.Log();
  }
  Detach();
}

TEST(QuillonGuestDiskReply, EveryFieldMustLieInsideTheBody) {
  // Capacity at offset 0 and the second size at 8, low word first, the type at 16, another word at
  // 20 and the string at 24. With its NUL the string takes 9 bytes, 33 in all.
  std::string whole = W(0x89abcdefu) + W(1) + W(2) + W(0) + W(7) + W(0) + S("/dev/sdq");
  std::vector<uint8_t> bytes = qtest::FromHex(whole);
  struct Case {
    // 19 ends one byte inside the type, 20 right after it, 24 where the string should begin, and
    // 32 leaves out the NUL alone. Just the full 33 may succeed.
    size_t length;
    bool whole;
  } cases[] = {{0, false},  {8, false},  {19, false}, {20, false},
               {24, false}, {32, false}, {33, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    QuillonGuestResult r;
    EXPECT_EQ(QuillonGuest_ParseReply(QUILLON_GUEST_DISK_INFO, bytes.data(), (uint32)c.length, &r),
              c.whole ? TRUE : FALSE);
    if (c.whole) {
      // The low word 0x89abcdef and the high word 1 make 0x189abcdef; a parser that dropped the
      // high word would fail here.
      EXPECT_EQ(r.size1, 0x189abcdefull);
      EXPECT_EQ(r.size2, 2u);
      EXPECT_EQ(r.word1, 7u);
      EXPECT_EQ(r.string1, "/dev/sdq");
    }
  }
}

TEST_F(QuillonGuestHostedTest, APoweredOffVMReadsTheDiskFileItself) {
  // The VM is not powered on, so no process can be asked and the library opens the disk file
  // itself, finding the relative name "d.qdsk" from the VM's folder.
  ASSERT_NO_FATAL_FAILURE(OpenRegistered({}));
  ASSERT_EQ(Describe(fileDisk_), QUILLON_OK);
  // 2048 sectors of 512 bytes, 1048576.
  EXPECT_EQ(ResultInt64(QUILLON_PROP_JOB_DISK_CAPACITY), 2048 * 512);
  EXPECT_EQ(ResultInt(QUILLON_PROP_JOB_DISK_TYPE), QUILLON_HOSTDISK_MONOLITHIC_SPARSE);
  // The property is there but holds no string, since a disk on a file has no host device behind
  // it.
  EXPECT_EQ(ResultString(QUILLON_PROP_JOB_DISK_DEVICE), "(none)");
  EXPECT_TRUE(Has(QUILLON_PROP_JOB_DISK_SECOND));
  EXPECT_FALSE(Has(QUILLON_PROP_JOB_DISK_MODE)); // a file backing has no host type
  // Only a disk on a file can be read here.
  EXPECT_EQ(Describe(rawDisk_), QUILLON_INVALID_ARG);
  EXPECT_EQ(Describe(nic_), QUILLON_INVALID_ARG);
  // The file gone: the disk library's error, and no figures.
  ASSERT_EQ(unlink(dir_.Path("d.qdsk").c_str()), 0);
  // The exact code is the disk library's, so the test asks just for a failure.
  EXPECT_NE(Describe(fileDisk_), QUILLON_OK);
  EXPECT_FALSE(Has(QUILLON_PROP_JOB_DISK_CAPACITY));
  // The log is written by the process, so an empty one shows that the whole test ran without it.
  EXPECT_EQ(qtest::ReadFile(log_), "") << "no process was started";
}

TEST_F(QuillonGuestHostedTest, AnUpgradeRunsInTheProcessAndEndsWithItsJob) {
  struct Case {
    const char *name;
    std::vector<std::string> controls;
    QuillonErrorCode want;
    const char *hw; // the file's hardware version afterwards
  };
  const Case cases[] = {
      {"done", {}, QUILLON_OK, "7"},
      {"error: the process does not start", {"--exit-before-listen"}, QUILLON_FAIL, "4"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A VM of its own each time: the last one's handle may still be going.
    cfg_ = dir_.Path("up" + std::to_string(n++) + ".rux");
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(OpenRegistered(c.controls));
    EXPECT_EQ(Run([&](QuillonHandle, QuillonHandle job) { QuillonVM_Upgrade(disks_, 0, job); }),
              c.want)
        << qtest::ReadFile(log_);
    // The result is checked in the file as well: 7 after an upgrade that went through, still 4
    // when the process did not start.
    EXPECT_NE(qtest::ReadFile(cfg_).find(std::string("virtualHW.version = \"") + c.hw + "\""),
              std::string::npos)
        << qtest::ReadFile(cfg_) << qtest::ReadFile(log_);
    Quillon_ReleaseHandle(fileDisk_);
    Quillon_ReleaseHandle(rawDisk_);
    Quillon_ReleaseHandle(nic_);
    Quillon_ReleaseHandle(disks_);
    // Zeroed after the release, because OpenRegistered fills them again in the next round and
    // TearDown releases what they hold.
    fileDisk_ = rawDisk_ = nic_ = disks_ = 0;
  }
  // Looked for after the loop, since just the first case has a process that gets as far as running
  // the job.
  EXPECT_NE(qtest::ReadFile(log_).find("\nupgradeJob done\n"), std::string::npos)
      << qtest::ReadFile(log_);
}

TEST_F(QuillonGuestHostedTest, AnUnattendedUpgradeAnswersItsOwnQuestionOnly) {
  // The process's questions default to cancel: only an answer of 0 lets the
  // upgrade go on.
  struct Case {
    const char *name;
    // Each is an id, a colon and the text; the text is what the VM must keep when it does not
    // answer the question itself.
    std::vector<std::string> questions;
    QuillonErrorCode want;
    const char *answers; // as the process logs them
    const char *lastId;  // the VM's last upgrade message ("" for none)
    const char *hw;
  };
  // The first case goes on because its question is answered 0. In the second, that answer is
  // followed by another question, which keeps the cancelling answer 1: the upgrade fails, the file
  // stays at 4 and the question is remembered.
  const Case cases[] = {
      {"the upgrade's own question",
       {"msg.upgrade.okToUpgrade:Upgrade the VM?"},
       QUILLON_OK,
       "question msg.upgrade.okToUpgrade\nanswer 0\n",
       "",
       "7"},
      {"another question after it",
       {"msg.upgrade.okToUpgrade:Upgrade the VM?", "msg.upgrade.other:Keep the old files?"},
       QUILLON_FAIL,
       "question msg.upgrade.okToUpgrade\nanswer 0\nquestion msg.upgrade.other\nanswer 1\n",
       "msg.upgrade.other",
       "4"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = dir_.Path("up" + std::to_string(n++) + ".rux");
    WriteConfig();
    // Each case starts with an empty log, so the answers found below are those of its own process.
    unlink(log_.c_str());
    std::vector<std::string> controls;
    for (const std::string &q : c.questions) {
      controls.push_back("--upgrade-question=" + q);
    }
    ASSERT_NO_FATAL_FAILURE(OpenRegistered(controls, QUILLON_VMOPEN_UNATTENDED));
    EXPECT_EQ(Run([&](QuillonHandle, QuillonHandle job) { QuillonVM_Upgrade(disks_, 0, job); }),
              c.want)
        << qtest::ReadFile(log_);
    EXPECT_NE(qtest::ReadFile(log_).find(c.answers), std::string::npos) << qtest::ReadFile(log_);
    char *id = nullptr;
    char *text = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(disks_, 60030, &id, 60031, &text, 0), QUILLON_OK);
    EXPECT_EQ(std::string(id != nullptr ? id : ""), c.lastId);
    // The part of the control after the colon.
    EXPECT_EQ(std::string(text != nullptr ? text : ""), *c.lastId ? "Keep the old files?" : "");
    free(id);
    free(text);
    EXPECT_NE(qtest::ReadFile(cfg_).find(std::string("virtualHW.version = \"") + c.hw + "\""),
              std::string::npos)
        << qtest::ReadFile(cfg_);
    Quillon_ReleaseHandle(fileDisk_);
    Quillon_ReleaseHandle(rawDisk_);
    Quillon_ReleaseHandle(nic_);
    Quillon_ReleaseHandle(disks_);
    fileDisk_ = rawDisk_ = nic_ = disks_ = 0;
  }
}

// The upgrade, on a database whose host the test plays: embedded, with a VM
// bound to a node of it.
class QuillonGuestUpgradeTest : public qtest::QuillonLibTest {
 protected:
  // The database is made in the constructor, so that it is there when the base SetUp runs. It is
  // released in the destructor, after TearDown has freed the context opened on it.
  QuillonGuestUpgradeTest() {
    EXPECT_EQ(Vmdb_AllocDb(&db_), 0);
    EXPECT_EQ(VmdbSchemaDump_Declare(db_, "--vm"), 0);
  }
  ~QuillonGuestUpgradeTest() override { Vmdb_ReleaseDb(db_); }
  void SetUp() override {
    QuillonLibTest::SetUp();
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    // The test plays the VM's process: it writes the configuration version and the power state
    // that the node should hold before a VM is bound to it.
    ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kNode) + "rux/cfgVersion/").c_str(), "8"), 0);
    ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kNode) + "rux/execState/val/").c_str(), "poweredOff"), 0);
    config_ = dir_.Path("a.rux");
    qtest::WriteFile(config_, "config.version = \"8\"\n");
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  void TearDown() override {
    // The job and the context go before the base TearDown, and the database outlives both.
    Quillon_ReleaseHandle(job_);
    Vmdb_FreeCtx(ctx_);
    QuillonLibTest::TearDown();
  }
  bool Complete() { return CompleteJob(job_); }
  // A VM bound to the node (its metadata file made by an offline open first).
  QuillonHandle OpenBound(uint32 flags) {
    QuillonHandle vm = 0;
    // Two opens on the same job. The first, without a node, is released at once and leaves the
    // metadata file; the second is bound to the node, and its handle goes to the caller, who
    // releases it.
    for (const char *node : {static_cast<const char *>(nullptr), kNode}) {
      QuillonVM_Open(host_, nullptr, config_.c_str(), QUILLON_VMOPEN_OFFLINE | flags, node, job_);
      EXPECT_TRUE(Complete());
      EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_OK);
      EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm, 0), QUILLON_OK);
      if (node == nullptr) {
        Quillon_ReleaseHandle(vm);
      }
    }
    return vm;
  }
  // The upgrade jobs below the node, absolute.
  std::vector<std::string> Jobs() {
    std::vector<std::string> out;
    char buf[VMDB_MAX_PATH];
    // Asking for the sibling after the bare "#" gives the first element. Each absolute path then
    // serves as the start for the next one, and any result other than VMDB_S_OK ends the list.
    VmdbResult r = Vmdb_GetNextSibling(ctx_, (std::string(kNode) + "rux/upgradeJob/#").c_str(),
                                       buf);
    while (r == VMDB_S_OK) {
      char abs[VMDB_MAX_PATH];
      EXPECT_EQ(Vmdb_GetAbsPath(ctx_, buf, abs), 0);
      out.push_back(abs);
      r = Vmdb_GetNextSibling(ctx_, abs, buf);
    }
    return out;
  }
  // Ends in a slash, so that relative paths can be appended as they are:
  // "/vm/#1/rux/upgradeJob/#".
  static constexpr const char *kNode = "/vm/#1/";
  VmdbCtx *ctx_ = nullptr;
  QuillonHandle job_ = 0;
  std::string config_;
};

TEST_F(QuillonGuestUpgradeTest, TheJobRunsBelowTheNodeAndEndsWithItsStatus) {
  QuillonHandle vm = OpenBound(0);
  struct Case {
    const char *status;
    QuillonErrorCode want;
  };
  const Case cases[] = {{"done", QUILLON_OK}, {"error", QUILLON_FAIL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // The same job serves both rounds, so the second call has to make it incomplete again after
    // the first one ended it.
    QuillonVM_Upgrade(vm, 0, job_);
    // Read straight after the call, without polling: the element exists and has "run" set by the
    // time the call returns.
    std::vector<std::string> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(VmdbTestRead(ctx_, (jobs[0] + "run/").c_str()), "1");
    // Starts as TRUE, so a value left unwritten would fail the check below.
    Bool complete = TRUE;
    EXPECT_EQ(QuillonJob_IsComplete(job_, &complete), QUILLON_OK);
    EXPECT_FALSE(complete);
    // Takes the part of the process, which would report the end of the upgrade in this way.
    ASSERT_EQ(Vmdb_Set(ctx_, (jobs[0] + "status/").c_str(), c.status), 0);
    ASSERT_TRUE(Complete());
    EXPECT_EQ(QuillonJob_GetError(job_), c.want);
    // The job's element goes with the operation.
    EXPECT_TRUE(Jobs().empty());
  }
  QuillonVM_Upgrade(host_, 0, job_);
  ASSERT_TRUE(Complete());
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonGuestUpgradeTest, AnUnattendedVMAnswersOnlyTheUpgradeQuestion) {
  QuillonHandle vm = OpenBound(QUILLON_VMOPEN_UNATTENDED);
  // The record is needed to fire events on the VM and to count its callbacks; the state is not
  // asked for.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, nullptr);
  ASSERT_NE(rec, nullptr);
  // The upgrade stays open through the loop, since questions are answered just while its job runs.
  QuillonVM_Upgrade(vm, 0, job_);
  struct Case {
    const char *id;
    int32 answer; // what the question holds afterwards
    const char *lastId;
  };
  // The order matters: the first case expects no remembered message, and the second one leaves
  // "msg.other" behind on the VM.
  const Case cases[] = {
      {"msg.upgrade.okToUpgrade", 0, "(none)"},
      {"msg.other", 2, "msg.other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    QuillonHandle question = 0;
    ASSERT_EQ(QuillonPropertyList_Create(&question), QUILLON_OK);
    // The question starts with the answer 2 and is not yet handled, so a changed answer can be
    // told from one left alone.
    ASSERT_EQ(QuillonHandle_SetProperties(question, 64007, c.id, 64000, "the text", 64005, 2, 64006,
                                          FALSE, 0),
              QUILLON_OK);
    QuillonHandle_FireEvent(rec, QUILLON_EVENT_VM_MESSAGE, question);
    int32 answer = -1;
    Bool handled = FALSE;
    EXPECT_EQ(QuillonHandle_GetProperties(question, 64005, &answer, 64006, &handled, 0),
              QUILLON_OK);
    EXPECT_EQ(answer, c.answer);
    // Both questions count as handled. What differs is that the upgrade's own one now holds 0,
    // while the other keeps its 2 and is remembered on the VM.
    EXPECT_TRUE(handled);
    char *id = nullptr;
    char *text = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(vm, 60030, &id, 60031, &text, 0), QUILLON_OK);
    EXPECT_EQ(std::string(id != nullptr ? id : "(none)"), c.lastId);
    if (std::string(c.lastId) != "(none)") {
      EXPECT_EQ(std::string(text != nullptr ? text : "(none)"), "the text");
    }
    free(id);
    free(text);
    Quillon_ReleaseHandle(question);
  }
  std::vector<std::string> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // Ends the upgrade, which the callback count below depends on.
  ASSERT_EQ(Vmdb_Set(ctx_, (jobs[0] + "status/").c_str(), "done"), 0);
  ASSERT_TRUE(Complete());
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_OK);
  // The question callback went with the job.
  EXPECT_EQ(QuillonHandle_CountEventCallbacks(rec, QUILLON_EVENT_VM_MESSAGE), 0);
  Quillon_ReleaseHandle(vm);
}

} // namespace
