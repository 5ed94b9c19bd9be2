// The VM configuration mapping through the binding: a VM's file loaded into the
// VM node of a database declared as host services declare theirs, its values
// changed in the tree, and the file written back.
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/takeString.h"
#include "lib/user/warningTestInt.h"
#include "lib/vmdbvmcfg/vmdbVmCfgTestInt.h"

namespace {

using vmcfgtest::kCfgVal;
using vmcfgtest::kRawVal;
using vmcfgtest::kVM;

// Each pair holds a path relative to some value node and the text of its value. A vector, unlike a
// map, keeps the pairs in the order in which a case lists them.
typedef std::vector<std::pair<std::string, std::string>> Values;

// Keys that keep a small file free of the devices a file without them has (the
// first floppy, and the USB controller of old hardware), so that the devices'
// own completions stay out of the cases that are about other sections.
const std::string kNoDevices = "floppy0.present = \"FALSE\"\nusb.present = \"FALSE\"\n";

// Both helpers fix the root at kCfgVal, so the cases below can write short paths such as
// "opt/memTrimRate". Checks of nodes outside the value node, such as the versions, have to spell
// out the path from kVM instead.
class VmCfgMapTest : public vmcfgtest::VmCfgTest {
 protected:
  // Every path of values below the value node holds its text (Show()).
  void ExpectValues(const Values &values) { ExpectShown(kCfgVal, values); }
  void SetValues(const Values &values) { SetAll(kCfgVal, values); }
};

// A VM file holding every section that is no device, in the words the writer
// writes, so that writing it back unchanged gives the same bytes.
const char kFullFile[] = "# a VM of the tests\n"
                         "config.version = \"8\"\n"
                         "virtualHW.version = \"4\"\n"
                         "displayName = \"Test VM\"\n"
                         "guestOS = \"other26xlinux\"\n"
                         "annotation = \"first|0Asecond\"\n"
                         "uuid.location = \"56 4d 11\"\n"
                         "nvram = \"vm.nvram\"\n"
                         "autostart = \"poweron\"\n"
                         "autostop = \"softsuspend\"\n"
                         "autostart.delay = \"30\"\n"
                         "extendedConfigFile = \"vm.ruxf\"\n"
                         "workingDir = \"/work\"\n"
                         "gui.exitAtPowerOff = \"TRUE\"\n"
                         "logging = \"FALSE\"\n"
                         "MemTrimRate = \"0\"\n"
                         "priority.grabbed = \"idle\"\n"
                         "priority.ungrabbed = \"normal\"\n"
                         "snapshot.action = \"autoRevert\"\n"
                         "toolScripts.afterResume = \"TRUE\"\n"
                         "powerType.powerOff = \"soft\"\n"
                         "sharedFolder.maxNum = \"1\"\n"
                         "sharedFolder0.present = \"TRUE\"\n"
                         "sharedFolder0.enabled = \"TRUE\"\n"
                         "sharedFolder0.readAccess = \"TRUE\"\n"
                         "sharedFolder0.writeAccess = \"TRUE\"\n"
                         "sharedFolder0.hostPath = \"/home/share\"\n"
                         "sharedFolder0.guestName = \"share\"\n"
                         "sharedFolder0.expiration = \"session\"\n"
                         "isolation.tools.copy.disable = \"TRUE\"\n"
                         "isolation.monitor.control.disable = \"FALSE\"\n"
                         "memsize = \"256\"\n"
                         "ethernet0.present = \"TRUE\"\n"
                         "floppy0.present = \"FALSE\"\n";

// The edge cases of the mapping, each a file read into the tree, optionally
// changed there and written back.
TEST_F(VmCfgMapTest, EdgeCases) {
  // Neither file nor after includes the kNoDevices lines; the loop puts them ahead of both. Since
  // "" in after means unchanged, an expected file without text of its own cannot be expressed
  // here.
  struct Case {
    const char *name;
    std::string file;
    Values read;       // below the value node, as shown
    Values edit;       // set in the tree before the write
    std::string after; // the file after the write; "" for unchanged
  };
  // The loop writes to Path("edge.rux") but loads and saves through this spelling of the same
  // file. The first case depends on that: the default display name must be the path exactly as
  // given, with the "./" still in it.
  std::string vmPath = Path("./edge.rux"); // as passed, not made canonical
  // A value that the read normalizes is written back even without an edit: "nT4" becomes "winnt"
  // in its own line. A missing key whose value is the default mostly stays out, but displayName
  // and extendedConfigFile are added. Replaced values keep their place, and new keys follow at the
  // end after a blank line. In the shared folder case, element #2 is written as sharedFolder1, so
  // "/b" becomes "/c" there; maxNum falls from 3 to 2, and the old sharedFolder2 lines remain.
  const Case cases[] = {
      {"missing displayName",
       "config.version = \"8\"\n",
       {{"name", vmPath}},
       {},
       "config.version = \"8\"\n\ndisplayName = \"" + vmPath + "\"\n"},
      {"NT4 in any case",
       "config.version = \"8\"\ndisplayName = \"n\"\nguestOS = \"nT4\"\n",
       {{"guestOS", "winnt"}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\nguestOS = \"winnt\"\n"},
      {"mixed case guest OS",
       "config.version = \"8\"\ndisplayName = \"n\"\nguestOS = \"WinXP\"\n",
       {{"guestOS", "winxphome"}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\nguestOS = \"winxphome\"\n"},
      {"TRUE autostart, unknown autostop",
       "config.version = \"8\"\ndisplayName = \"n\"\nautostart = \"TRUE\"\nautostop = \"later\"\n",
       {{"autostart", "poweron"}, {"autostop", "poweroff"}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\nautostart = \"poweron\"\n"
       "autostop = \"poweroff\"\n"},
      {"unknown autostart",
       "config.version = \"8\"\ndisplayName = \"n\"\nautostart = \"later\"\n",
       {{"autostart", "none"}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\nautostart = \"none\"\n"},
      {"idle priority read and written back, missing one stays out",
       "config.version = \"8\"\ndisplayName = \"n\"\npriority.grabbed = \"idle\"\n",
       {{"priority/grabbed", "low"}, {"priority/ungrabbed", "default"}},
       {},
       ""},
      {"default priority leaves the key",
       "config.version = \"8\"\ndisplayName = \"n\"\npriority.grabbed = \"idle\"\n",
       {{"priority/grabbed", "low"}},
       {{"priority/grabbed", "default"}},
       ""},
      {"missing or unknown power type reads hard",
       "config.version = \"8\"\ndisplayName = \"n\"\npowerType.suspend = \"fast\"\n",
       {{"powerType/reset", "hard"}, {"powerType/suspend", "hard"}, {"powerType/powerOn", "hard"}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\npowerType.suspend = \"hard\"\n"},
      {"version 8 keys",
       "config.version = \"8\"\ndisplayName = \"n\"\nworkingDir = \"/w8\"\nredoLogDir = \"/r7\"\n"
       "snapshot.action = \"keep\"\nundopoint.action = \"prompt\"\n",
       {{"opt/redoLogDir", "/w8"}, {"undopoint/action", "keep"}},
       {},
       ""},
      {"version 7 keys",
       "config.version = \"7\"\ndisplayName = \"n\"\nworkingDir = \"/w8\"\nredoLogDir = \"/r7\"\n"
       "snapshot.action = \"keep\"\nundopoint.action = \"prompt\"\n",
       {{"opt/redoLogDir", "/r7"}, {"undopoint/action", "prompt"}},
       {},
       ""},
      {"quillonFile stands in for a missing extended file",
       "config.version = \"8\"\ndisplayName = \"n\"\nquillonFile = \"q.ruxf\"\n",
       {{"extendedConfigFile", "q.ruxf"}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\nquillonFile = \"q.ruxf\"\n\n"
       "extendedConfigFile = \"q.ruxf\"\n"},
      {"memory trim rate defaults to 30 both ways",
       "config.version = \"8\"\ndisplayName = \"n\"\n",
       {{"opt/memTrimRate", "30"}, {"opt/fileSearchPath", "."}},
       {},
       ""},
      {"shared folders 0 and 2 renumbered on write",
       "config.version = \"8\"\ndisplayName = \"n\"\nsharedFolder.maxNum = \"3\"\n"
       "sharedFolder0.present = \"TRUE\"\nsharedFolder0.hostPath = \"/a\"\n"
       "sharedFolder1.present = \"FALSE\"\nsharedFolder1.hostPath = \"/b\"\n"
       "sharedFolder2.present = \"TRUE\"\nsharedFolder2.hostPath = \"/c\"\n"
       "sharedFolder2.expiration = \"session\"\n",
       {{"sharedFolder/#0/hostPath", "/a"},
        {"sharedFolder/#2/hostPath", "/c"},
        {"sharedFolder/#2/expiration", "session"},
        {"sharedFolder/#0/readAccess", "0"},
        {"sharedFolder/#1/hostPath", ""}},
       {},
       "config.version = \"8\"\ndisplayName = \"n\"\nsharedFolder.maxNum = \"2\"\n"
       "sharedFolder0.present = \"TRUE\"\nsharedFolder0.hostPath = \"/a\"\n"
       "sharedFolder1.present = \"TRUE\"\nsharedFolder1.hostPath = \"/c\"\n"
       "sharedFolder2.present = \"TRUE\"\nsharedFolder2.hostPath = \"/c\"\n"
       "sharedFolder2.expiration = \"session\"\n\nsharedFolder0.expiration = \"never\"\n"
       "sharedFolder1.expiration = \"session\"\n"},
      {"twelfth isolation key added with its writer's capitals",
       "config.version = \"8\"\ndisplayName = \"n\"\n",
       {{"guestIsolation/setGuiOptionsDisable", "0"}},
       {{"guestIsolation/setGuiOptionsDisable", "1"}},
       "config.version = \"8\"\ndisplayName = \"n\"\n\n"
       "isolation.tools.setGUIOptions.disable = \"TRUE\"\n"},
      {"a value equal to the default of a missing key adds nothing",
       "config.version = \"8\"\ndisplayName = \"n\"\n",
       {},
       {{"opt/templateVM", "0"}, {"opt/enableLogging", "1"}, {"nvramFileName", "nvram"}},
       ""},
  };
  // The rounds share one database and one file name, so each load has to replace what the round
  // before left in the tree. A value surviving from an earlier case would show up in a later one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The device keys go first because added keys land at the end of the file. That way the end of
    // the expected text can be written in the case itself.
    WriteFile(Path("edge.rux"), kNoDevices + c.file);
    // Results of zero or more are successes, hence the comparison with 0 instead of one code. A
    // failure here ends the whole test, as the steps that follow would work on a tree that was not
    // loaded.
    ASSERT_GE(LoadVM(vmPath), 0);
    ExpectValues(c.read);
    SetValues(c.edit);
    // The save also runs for cases without edits, which is how corrections made by the read alone,
    // such as an unknown autostop turned into "poweroff", are seen to reach the file.
    EXPECT_GE(SaveVM(vmPath), 0);
    // The whole file is compared, so a moved line, a lost key or a changed blank line fails as
    // well as a wrong value.
    EXPECT_EQ(ReadFile(Path("edge.rux")), kNoDevices + (c.after.empty() ? c.file : c.after));
  }
}

// A snapshot.version of 2 lifts configuration version 7 to 8, while 1 leaves it at 7. It is no
// general override: a file that says 9 stays at 9. Without virtualHW.version the hardware version
// reads as 1.
TEST_F(VmCfgMapTest, VersionsOfTheFile) {
  struct Case {
    const char *file;
    int cfgVersion, hwVersion;
  };
  const Case cases[] = {
      {"config.version = \"7\"\nsnapshot.version = \"2\"\n", 8, 1},
      {"config.version = \"7\"\n", 7, 1},
      {"config.version = \"7\"\nsnapshot.version = \"1\"\nvirtualHW.version = \"4\"\n", 7, 4},
      {"config.version = \"9\"\nsnapshot.version = \"2\"\n", 9, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(Path("v.rux"), c.file);
    ASSERT_GE(LoadVM(Path("v.rux")), 0);
    // The versions are read from the "rux" node of the VM, where the load leaves what it worked
    // out, which can differ from the text in the file: the first case has "7" there and 8 here.
    EXPECT_EQ(Show(std::string(kVM) + "rux/cfgVersion"), std::to_string(c.cfgVersion));
    EXPECT_EQ(Show(std::string(kVM) + "rux/hwVersion"), std::to_string(c.hwVersion));
  }
  // The versions found go into the file at the next write that changes it.
  WriteFile(Path("v.rux"), "config.version = \"7\"\nsnapshot.version = \"2\"\n" + kNoDevices);
  ASSERT_GE(LoadVM(Path("v.rux")), 0);
  Set(std::string(kCfgVal) + "annotation", "note");
  ASSERT_GE(SaveVM(Path("v.rux")), 0);
  // The line config.version is raised from 7 to 8 in place. Hardware version 1 was found by
  // default and adds no virtualHW.version line. The display name, taken from the path, and the new
  // annotation are appended in that order.
  EXPECT_EQ(ReadFile(Path("v.rux")), "config.version = \"8\"\nsnapshot.version = \"2\"\n" +
                                         kNoDevices + "\ndisplayName = \"" + Path("v.rux") +
                                         "\"\nannotation = \"note\"\n");
}

// A VM written into a file that does not exist yet gets its configuration
// version, the default one too, so that the new file loads again. (The tree's
// own trim rate, -1, is no file default.) A tree without devices says so for
// the devices a file without keys would have: the first floppy, and the USB
// controller of hardware up to version 3.
TEST_F(VmCfgMapTest, NewFileGetsItsVersions) {
  // The two versions are handed to the update as arguments and are not set in the tree. Hardware
  // version 1 gets no line of its own but brings the usb.present line; version 4 is written and
  // needs no such line.
  struct Case {
    uint32 cfgVersion, hwVersion;
    const char *file;
  };
  const Case cases[] = {
      {1, 1,
       "config.version = \"1\"\nfloppy0.present = \"FALSE\"\nusb.present = \"FALSE\"\n"
       "displayName = \"fresh\"\nMemTrimRate = \"-1\"\n"},
      {8, 4,
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nfloppy0.present = \"FALSE\"\n"
       "displayName = \"fresh\"\nMemTrimRate = \"-1\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cfgVersion);
    std::string file = Path("new.rux");
    // The second round would otherwise find the file of the first and update it instead of
    // creating one. In the first round there may be nothing to remove, so the result is ignored.
    unlink(file.c_str());
    // The load at the end of the previous round filled the value node. Emptying it leaves the name
    // set next as the sole value given by the test; the -1 of MemTrimRate then comes from the
    // tree's default.
    ASSERT_GE(Vmdb_Unset(ctx_, kCfgVal), 0);
    Set(std::string(kCfgVal) + "name", "fresh");
    char *err = nullptr;
    // Called directly, because this test has to choose the versions. The value node is passed and
    // the raw list is NULL, so the mapped values are written. The error text belongs to the
    // caller, and starting from nullptr keeps the free() valid when no text is set.
    EXPECT_EQ(VmdbVmCfg_UpdateVMCfg(ctx_, file.c_str(), FALSE, nullptr, nullptr, kCfgVal, NULL,
                                    c.cfgVersion, c.hwVersion, &err),
              VMDB_S_OK);
    free(err);
    // Clears messages the update may have left pending before the file is loaded again.
    Msg_Reset(FALSE);
    EXPECT_EQ(ReadFile(file), c.file);
    ASSERT_GE(LoadVM(file), 0);
    EXPECT_EQ(Show(std::string(kVM) + "rux/cfgVersion"), std::to_string(c.cfgVersion));
  }
}

// All three causes end in the same result code, so the error text is what tells them apart.
TEST_F(VmCfgMapTest, NotAVMFile) {
  struct Case {
    const char *name;
    const char *file; // nullptr: no file
    // A text of just "%s" asks for no more than the path to be named somewhere in the error.
    const char *text; // the error text; %s the path
  };
  const Case cases[] = {
      {"no config.version", "displayName = \"x\"\n",
       "\"%s\" is not a valid virtual machine configuration file"},
      {"missing file", nullptr, "Unable to get information about file \"%s\""},
      {"not a dictionary", "this is no line of a dictionary\n", "%s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so each case has a file of its own and the missing one
    // cannot have been created by another case.
    std::string file = Path(std::string(c.name) + ".rux");
    if (c.file != nullptr) {
      WriteFile(file, c.file);
    }
    std::string err;
    EXPECT_EQ(LoadVM(file, &err), VMDB_E_RUX_CORRUPT);
    std::string text = c.text;
    // Puts the path in place of the two characters "%s". Every text must contain the mark: without
    // it find() returns npos and replace() throws.
    text.replace(text.find("%s"), 2, file);
    EXPECT_NE(err.find(text), std::string::npos) << err;
    EXPECT_FALSE(Msg_Present()) << "the messages became the text";
    // A load that fails must still leave the context's current path at the root, or later relative
    // paths would resolve somewhere else.
    EXPECT_EQ(CurrentPath(), "/");
  }
}

TEST_F(VmCfgMapTest, UnchangedTreeWritesNothing) {
  std::string file = Path("full.rux");
  WriteFile(file, kFullFile);
  ASSERT_GE(LoadVM(file), 0);
  // Some of these values change form on the way in: "|0A" in the annotation becomes a line break,
  // and TRUE and FALSE become 1 and 0. As the file is of version 8, redoLogDir comes from
  // workingDir and undopoint/action from snapshot.action.
  ExpectValues({{"name", "Test VM"},
                {"annotation", "first\nsecond"},
                {"autostop", "softsuspend"},
                {"autostartDelay", "30"},
                {"opt/redoLogDir", "/work"},
                {"opt/exitAtPowerOff", "1"},
                {"opt/enableLogging", "0"},
                {"opt/memTrimRate", "0"},
                {"priority/ungrabbed", "normal"},
                {"undopoint/action", "autoRevert"},
                {"toolScripts/afterResume", "1"},
                {"powerType/powerOff", "soft"},
                {"sharedFolder/#0/guestName", "share"},
                {"guestIsolation/copyDisable", "1"},
                {"guestIsolation/monitorControlDisable", "0"}});
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_GE(SaveVM(file), 0);
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // Equal bytes alone would not prove that nothing was written. A replaced file would show another
  // inode number, and one rewritten in place another modification time; the nanoseconds matter
  // because the test may run within one second.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(file), kFullFile);

  // One changed node changes exactly its line, in a file replaced by a new one.
  qtest::WriteFile(Path("before.rux"), kFullFile);
  Set(std::string(kCfgVal) + "opt/exitAtPowerOff", "0");
  ASSERT_GE(SaveVM(file), 0);
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, never written in place";
  qtest::CommandResult diff = qtest::RunCommand("diff '" + Path("before.rux") + "' '" + file + "'");
  // The number 14 is the position of gui.exitAtPowerOff in kFullFile, counting the comment line as
  // the first. Adding or removing a line above it there changes this expectation.
  EXPECT_EQ(diff.output,
            "14c14\n< gui.exitAtPowerOff = \"TRUE\"\n---\n> gui.exitAtPowerOff = \"FALSE\"\n");
}

// The limit for a key name lies between the two lengths used: 128 characters are still listed, 129
// are skipped with a warning. An element's id is the key with "_" in front, so memsize is found at
// "#_memsize".
TEST_F(VmCfgMapTest, RawKeyList) {
  std::string longName(129, 'r');
  std::string fits(128, 'f');
  WriteFile(Path("raw.rux"), "config.version = \"8\"\nmemsize = \"512\"\n" + fits + " = \"1\"\n" +
                                 longName + " = \"2\"\n");
  // The capture has to exist before the load, since the warning about the skipped key is given
  // during it.
  WarningCapture warnings;
  ASSERT_GE(LoadVM(Path("raw.rux")), 0);
  std::string text = warnings.Take();
  std::string all = std::string(kRawVal) + "all/";
  EXPECT_EQ(Show(all + "#_memsize/key"), "memsize");
  EXPECT_EQ(Show(all + "#_memsize/value"), "512");
  EXPECT_EQ(Show(all + "#_" + fits + "/value"), "1");
  EXPECT_NE(text.find("VmdbVmCfgDictIterator: Skipped key: " + longName + "\n"), std::string::npos);
  // The file holds four keys, and the one with 129 characters is not listed, which leaves three.
  int32 count = 0;
  ASSERT_EQ(Vmdb_GetArraySize(ctx_, (all + "#").c_str(), &count), VMDB_S_OK);
  EXPECT_EQ(count, 3) << "config.version, memsize and the name that fits";

  // The raw list written back: every element's key gets its value; a name that
  // no file line could hold is left out.
  Set(all + "#_memsize/value", "1024");
  // The id "_new" deliberately differs from the key. The line written is named after the element's
  // "key" value, so ethernet0.present appears in the file and "new" does not.
  Set(all + "#_new/key", "ethernet0.present");
  Set(all + "#_new/value", "TRUE");
  // A line break inside the name would split the entry over two lines of the file and spoil its
  // format.
  Set(all + "#_bad/key", "two\nlines");
  Set(all + "#_bad/value", "x");
  char *err = nullptr;
  WarningCapture rawWarnings;
  // Here the value node is NULL and the raw list is given, the reverse of the call for a new file,
  // so keys are written as they stand without the mapping.
  EXPECT_GE(VmdbVmCfg_UpdateVMCfg(ctx_, Path("raw.rux").c_str(), FALSE, nullptr, nullptr, NULL,
                                  kRawVal, 0, 0, &err),
            0);
  free(err);
  EXPECT_NE(rawWarnings.Take().find("Skipped key: two\nlines"), std::string::npos);
  std::string back = ReadFile(Path("raw.rux"));
  EXPECT_NE(back.find("memsize = \"1024\"\n"), std::string::npos) << back;
  EXPECT_NE(back.find("ethernet0.present = \"TRUE\"\n"), std::string::npos) << back;
  EXPECT_EQ(back.find("two"), std::string::npos) << back;
  // Loading the result as a plain dictionary checks its syntax independently of the VM mapping.
  Dictionary *dict = Dictionary_Create();
  EXPECT_TRUE(Dictionary_Load(dict, Path("raw.rux").c_str(), 0)) << "the file still reads";
  Dictionary_Free(dict);
}

// Elements of "dev/#" that the file does not produce are gone after a read:
// what stays are the devices every file has, under their own ids.
TEST_F(VmCfgMapTest, ReadRemovesOtherDeviceElements) {
  WriteFile(Path("dev.rux"), "config.version = \"8\"\n" + kNoDevices);
  // The three elements differ in what the read should do with them: "#5" has an id no device of
  // the file gets, "#_floppy1" is a device this file lacks, and "#_mouse" is the id of a device
  // that is there even without keys.
  Set(std::string(kCfgVal) + "dev/#5/name", "added by a client");
  Set(std::string(kCfgVal) + "dev/#_mouse/name", "Mouse");
  Set(std::string(kCfgVal) + "dev/#_floppy1/name", "Floppy 2");
  ASSERT_GE(LoadVM(Path("dev.rux")), 0);
  std::string elements;
  // The buffer is both the start and the result of each step. It begins as the bare "dev/#", from
  // which the first call moves to the first element, and the loop ends when there is no further
  // sibling.
  char element[VMDB_MAX_PATH];
  snprintf(element, sizeof element, "%sdev/#", kCfgVal);
  while (Vmdb_GetNextSibling(ctx_, element, element) == VMDB_S_OK) {
    // Keeps the part from "dev" on, so that the expected text does not depend on where the VM node
    // lies.
    elements += std::string(element).substr(strlen(kCfgVal) - 1) + " ";
  }
  EXPECT_EQ(elements, "dev/#_memory/ dev/#_mouse/ dev/#_vcpu/ ");
}

// A changed guest OS below version 8 is stored in the host's spelling: from the
// host node the value lies below, or from the VM node's "host".
TEST_F(VmCfgMapTest, GuestOSInTheHostsSpelling) {
  // The host lists its guest systems by rawKey, and the match ignores case: "winnetstandard" finds
  // the entry "winNetStandard", whose spelling then goes into the file.
  const std::string host = "/host2/#h/";
  const std::string guests = host + "cfgLimits/gosinfos/#7/families/#1/guests/";
  Set(guests + "#1/rawKey", "winNT");
  Set(guests + "#2/rawKey", "winNetStandard");
  // This value node lies below the host node itself, so its own path is enough to find the host,
  // and the case using it needs no "host" value at the VM.
  const std::string createVal = host + "util/vm/cmd/##1/op/createVM/in/cfgVal/";
  Set(host + "util/vm/cmd/##1/op", "createVM");
  struct Case {
    const char *name;
    std::string value; // the value node written back
    const char *vmHost;
    int cfgVersion;
    const char *guestOS;
    VmdbResult ret;
    const char *inFile;
  };
  // The last two cases both lack a host. Version 0 counts as 8 and needs no lookup, so the update
  // succeeds; version 7 needs one and fails with VMDB_E_INVALID_ARG, and the file keeps "other"
  // instead of the "winnt" set in the tree.
  const Case cases[] = {
      {"below the host node", createVal, nullptr, 7, "winnetstandard", 0, "winNetStandard"},
      {"VM tree through its host", kCfgVal, "/host2/#h/", 7, "winnetstandard", 0, "winNetStandard"},
      {"no match keeps the value", kCfgVal, "/host2/#h/", 7, "mystery", 0, "mystery"},
      {"version 8 keeps the value", kCfgVal, "/host2/#h/", 8, "winnetstandard", 0,
       "winnetstandard"},
      {"version 0 counts as 8", kCfgVal, nullptr, 0, "winnetstandard", 0, "winnetstandard"},
      {"VM tree without a host", kCfgVal, nullptr, 7, "winnt", VMDB_E_INVALID_ARG, "other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, so that "other" after a failed update shows the file was left alone
    // and is no remnant of an earlier case.
    WriteFile(Path("gos.rux"), "config.version = \"7\"\nguestOS = \"other\"\n");
    // A host set by an earlier case would still be found by the cases that are meant to run
    // without one.
    ASSERT_GE(Vmdb_Unset(ctx_, (std::string(kVM) + "host").c_str()), 0);
    if (c.vmHost != nullptr) {
      Set(std::string(kVM) + "host", c.vmHost);
    }
    Set(c.value + "guestOS", c.guestOS);
    // The version that decides about the lookup comes from the value node, as the call below
    // passes 0 for both version arguments. The file says 7 in every case, even in the one that
    // behaves as version 8.
    Set(c.value + "cfgVersion", std::to_string(c.cfgVersion).c_str());
    char *err = nullptr;
    EXPECT_EQ(VmdbVmCfg_UpdateVMCfg(ctx_, Path("gos.rux").c_str(), FALSE, nullptr, nullptr,
                                    c.value.c_str(), NULL, 0, 0, &err),
              c.ret);
    free(err);
    // The guest OS is read back by key, so other lines the update may add to the file do not
    // matter here.
    Dictionary *dict = Dictionary_Create();
    ASSERT_TRUE(Dictionary_Load(dict, Path("gos.rux").c_str(), 0));
    EXPECT_EQ(qtest::Take(Dictionary_GetStringFmt(dict, NULL, "%s", "guestOS")), c.inFile);
    Dictionary_Free(dict);
  }
}

// A change request of the VM's own tree reaches the file; one of the raw list
// writes the raw keys.
TEST_F(VmCfgMapTest, UpdateFromTheRequest) {
  WriteFile(Path("req.rux"), "config.version = \"8\"\ndisplayName = \"before\"\n" + kNoDevices);
  ASSERT_GE(LoadVM(Path("req.rux")), 0);
  std::string cfgState = std::string(kVM) + "rux/cfgState/";
  // The callback receives the path of the request's own value node and fills in the change there.
  // The file is then updated from the request's "new/" node, not from the VM's current values.
  std::string val = PostRequest(cfgState, [&](const std::string &v) { Set(v + "name", "after"); });
  char *err = nullptr;
  EXPECT_EQ(VmdbVmCfg_UpdateVMFromReq(ctx_, kVM, Path("req.rux").c_str(), TRUE, nullptr, nullptr,
                                      (cfgState + "new/").c_str(), &err),
            VMDB_S_OK);
  free(err);
  EXPECT_EQ(ReadFile(Path("req.rux")),
            "config.version = \"8\"\ndisplayName = \"after\"\n" + kNoDevices);

  std::string rawState = std::string(kVM) + "rux/rawCfgState/";
  PostRequest(rawState,
              [&](const std::string &v) { Set(v + "all/#_displayName/value", "raw value"); });
  // The same function serves both kinds of request; the path handed over decides whether mapped
  // values or raw keys are written.
  EXPECT_EQ(VmdbVmCfg_UpdateVMFromReq(ctx_, kVM, Path("req.rux").c_str(), TRUE, nullptr, nullptr,
                                      (rawState + "new/").c_str(), &err),
            VMDB_S_OK);
  free(err);
  EXPECT_NE(ReadFile(Path("req.rux")).find("displayName = \"raw value\"\n"), std::string::npos);

  // A file that went away is refused when asked, with -55.
  ASSERT_EQ(unlink(Path("req.rux").c_str()), 0);
  // The request is the one that succeeded before, so the missing file is the sole reason for the
  // refusal. TRUE asks for the file to exist; the test for new files passes FALSE and gets one
  // created.
  EXPECT_EQ(VmdbVmCfg_UpdateVMFromReq(ctx_, kVM, Path("req.rux").c_str(), TRUE, nullptr, nullptr,
                                      (cfgState + "new/").c_str(), &err),
            VMDB_E_FILE_NOT_FOUND);
  free(err);
  // The refused update must not bring the file back, and it too has to leave the current path at
  // the root.
  EXPECT_FALSE(qtest::Exists(Path("req.rux")));
  EXPECT_EQ(CurrentPath(), "/");
}

} // namespace
