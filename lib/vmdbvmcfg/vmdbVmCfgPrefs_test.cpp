// The preferences mapping through the binding: a preference file loaded into
// "/user/prefState/val/", a change request posted as a client posts one, and
// the file written back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/vmdbvmcfg/vmdbVmCfgTestInt.h"

namespace {

using vmcfgtest::kPrefVal;

// A vector rather than a map, because order matters when the pairs are applied as edits:
// {"vudo/defaultVMPath", "path"} has to choose the branch before a value is set below it.
typedef std::vector<std::pair<std::string, std::string>> Values;

class VmCfgPrefsTest : public vmcfgtest::VmCfgTest {
 protected:
  // The ids of the elements of an array below the preference value, in order.
  std::string Elements(const std::string &array) {
    // Collects the ids into one string joined by commas, such as "0,2", so that one comparison
    // checks the set of elements as well as their order. An array without elements gives "".
    std::string ids;
    char element[VMDB_MAX_PATH];
    // The walk starts from a bare "#" with no id, which stands before the first element.
    snprintf(element, sizeof element, "%s%s/#", kPrefVal, array.c_str());
    // The same buffer is input and output: the path found by one call is the starting point of the
    // next. The loop ends at the first result other than VMDB_S_OK, so an error ends the walk just
    // as the last sibling does.
    while (Vmdb_GetNextSibling(ctx_, element, element) == VMDB_S_OK) {
      std::string e = element;
      size_t hash = e.rfind('#');
      // The path found ends in a slash, so the length leaves out both the "#" and that slash. For
      // "x/#12/" the size is 6 and the hash is at 2, which gives 6 - 2 - 2 = 2 characters, "12".
      ids += (ids.empty() ? "" : ",") + e.substr(hash + 1, e.size() - hash - 2);
    }
    return ids;
  }
};

// Each case: a file read, what the tree shows, a request that changes the
// tree, and the lines the written file holds or lacks.
TEST_F(VmCfgPrefsTest, EdgeCases) {
  // One round trip from file to tree to file. An empty list skips only its own checks or edits:
  // the request is still posted and the write-back still runs, so a case without edits shows what
  // a plain load and store does to the file.
  struct Case {
    const char *name;
    const char *file;
    // Holds the tree's spelling, which can differ from the file's: the hot key "sometimes" shows
    // as "down" and is written back as "true".
    Values read;                     // below the value node, as shown
    // Nothing after the "=" means that the array must have no elements.
    std::vector<std::string> arrays; // "array=ids" after the read
    Values edit;                     // below the request's value node
    std::vector<std::string> lines;  // whole lines of the written file
    // Mostly keys whose value equals the write default, which are not added to the file. The write
    // default can differ from what an empty file reads as: grabOnKeyPress shows 0 after an empty
    // read, yet it is the value 1 that stays out of the file, while an untouched 0 is written as
    // "FALSE".
    std::vector<std::string> absent; // keys the written file lacks
  };
  // Three ways of numbering array elements are covered. Opened objects are packed on writing: of
  // slots 0, 1 and 2 only 0 and 2 are present, so maxNum becomes 2 and "/c" moves to slot 1, while
  // the old line of slot 2 stays in the file. Window positions are packed as well, so element 1
  // goes to vmPos0 and keeps its index 3. A destination goes to the slot named by its index
  // instead: "#a" with index 5 fills mruDest5, and mruDest0 is written as not present.
  const Case cases[] = {
      {"a hot key outside the map, and one that is unused",
       "pref.hotkey.control = \"sometimes\"\npref.hotkey.shift = \"default\"\n",
       {{"mks/hotkey/ctrl", "down"}, {"mks/hotkey/shift", "unused"}},
       {},
       {},
       {"pref.hotkey.control = \"true\"", "pref.hotkey.shift = \"default\""},
       {"pref.hotkey.alt"}},
      {"a default path given, then back to the default",
       "prefrux.defaultVMPath = \"/vms\"\n",
       {{"vudo/defaultVMPath", "path"},
        {"vudo/defaultVMPath/path", "/vms"},
        {"vudo/defaultProjPath", "default"}},
       {},
       {{"vudo/defaultVMPath", "default"}},
       {"prefrux.defaultVMPath = \"\""},
       {"prefrux.defaultProjPath"}},
      {"a default path set in the tree",
       "",
       {},
       {},
       {{"vudo/defaultProjPath", "path"}, {"vudo/defaultProjPath/path", "/projects"}},
       {"prefrux.defaultProjPath = \"/projects\""},
       {"prefrux.defaultVMPath"}},
      {"grab on key press TRUE is the write default",
       "",
       {{"mks/grabOnKeyPress", "0"}},
       {},
       {{"mks/grabOnKeyPress", "1"}},
       {},
       {"pref.grabOnKeyPress", "pref.grabOnMouseClick", "pref.kvmMenuDelay"}},
      {"grab on key press left FALSE is written",
       "",
       {},
       {},
       {},
       {"pref.grabOnKeyPress = \"FALSE\""},
       {"pref.autoFitFullScreen"}},
      {"opened objects 0 and 2 renumbered",
       "pref.console.openedObj.maxNum = \"3\"\n"
       "pref.console.openedObj0.present = \"TRUE\"\npref.console.openedObj0.path = \"/a\"\n"
       "pref.console.openedObj1.present = \"FALSE\"\npref.console.openedObj1.path = \"/b\"\n"
       "pref.console.openedObj2.present = \"TRUE\"\npref.console.openedObj2.path = \"/c\"\n"
       "pref.console.openedObj2.type = \"vm\"\n",
       {{"vudo/console/openedObj/#0/path", "/a"},
        {"vudo/console/openedObj/#0/type", "home"},
        {"vudo/console/openedObj/#2/path", "/c"},
        {"vudo/console/openedObj/#2/type", "vm"}},
       {"vudo/console/openedObj=0,2", "vudo/tarn/openedObj="},
       {},
       {"pref.console.openedObj.maxNum = \"2\"", "pref.console.openedObj1.present = \"TRUE\"",
        "pref.console.openedObj1.path = \"/c\"", "pref.console.openedObj1.type = \"vm\"",
        "pref.console.openedObj2.path = \"/c\""},
       {"pref.tarn.openedObj.maxNum"}},
      {"a destination lands in the slot of its index",
       "",
       {{"vudo/mruDest/maxItems", "8"}},
       {"vudo/mruDest/item="},
       {{"vudo/mruDest/item/#a/present", "1"},
        {"vudo/mruDest/item/#a/index", "5"},
        {"vudo/mruDest/item/#a/destString", "host5"}},
       {"pref.mruDest5.present = \"TRUE\"", "pref.mruDest5.destString = \"host5\"",
        "pref.mruDest0.present = \"FALSE\""},
       {"pref.mruDest.maxItems"}},
      {"destinations read with their slots",
       "pref.mruDest.maxItems = \"4\"\npref.mruDest3.present = \"TRUE\"\n"
       "pref.mruDest3.destString = \"far\"\npref.mruDest3.user = \"me\"\n",
       {{"vudo/mruDest/maxItems", "4"},
        {"vudo/mruDest/item/#3/index", "3"},
        {"vudo/mruDest/item/#3/destString", "far"},
        {"vudo/mruDest/item/#3/user", "me"}},
       {"vudo/mruDest/item=3"},
       {},
       {"pref.mruDest3.present = \"TRUE\"", "pref.mruDest3.destString = \"far\"",
        "pref.mruDest3.user = \"me\"", "pref.mruDest.maxItems = \"4\""},
       {"pref.mruDest4.present"}},
      {"a window position without index reads as nothing",
       "pref.vmtuvel.maxVMPos = \"2\"\npref.vmtuvel.vmPos0.vmPath = \"/x\"\n"
       "pref.vmtuvel.vmPos1.index = \"3\"\npref.vmtuvel.vmPos1.vmPath = \"/y\"\n",
       {{"vudo/vmtuvel/maxVMPos", "2"},
        {"vudo/vmtuvel/vmPos/#1/index", "3"},
        {"vudo/vmtuvel/vmPos/#1/vmPath", "/y"}},
       {"vudo/vmtuvel/vmPos=1"},
       {},
       {"pref.vmtuvel.vmPos0.index = \"3\"", "pref.vmtuvel.vmPos0.vmPath = \"/y\""},
       {}},
      {"toolbar items and position",
       "pref.view.toolbars.power.items.count = \"2\"\n"
       "pref.view.toolbars.power.item0.id = \"on\"\npref.view.toolbars.power.item1.id = \"off\"\n"
       "pref.view.toolbars.view.position.ix = \"3\"\n",
       {{"vudo/view/toolbars/power/items/count", "2"},
        {"vudo/view/toolbars/power/item/#1/id", "off"},
        {"vudo/view/toolbars/view/position/ix", "3"},
        {"vudo/view/toolbars/menu/position/ix", "-1"},
        {"vudo/view/toolbars/snapshot/items/count", "-1"}},
       {},
       {{"vudo/view/toolbars/power/item/#1/id", "reset"},
        {"vudo/view/toolbars/menu/position/newLine", "1"}},
       {"pref.view.toolbars.power.item1.id = \"reset\"",
        "pref.view.toolbars.power.item0.id = \"on\"",
        "pref.view.toolbars.menu.position.newLine = \"TRUE\""},
       {"pref.view.toolbars.snapshot.items.count", "pref.view.toolbars.menu.position.ix"}},
  };
  // The cases share one context and one preference file, so each begins by writing its own file
  // and loading it again.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Prefs(), c.file);
    char *err = nullptr;
    // Negative results are failures, and zero or above is success. A failed ASSERT leaves the
    // whole test, so the cases after it do not run.
    ASSERT_GE(VmdbVmCfg_ReadKind(ctx_, kPrefVal, nullptr, nullptr, VMDBVMCFG_KIND_PREFS, &err), 0);
    free(err);
    for (const auto &v : c.read) {
      EXPECT_EQ(Show(kPrefVal + v.first), v.second) << v.first;
    }
    for (const std::string &a : c.arrays) {
      // Splits "vudo/console/openedObj=0,2" into the array's path and the expected ids. The part
      // after the "=" is compared as one string.
      size_t eq = a.find('=');
      EXPECT_EQ(Elements(a.substr(0, eq)), a.substr(eq + 1)) << a;
    }
    // The edits go below the value node of the request, whose path the callback receives, and not
    // straight into the tree under kPrefVal.
    PostRequest("/user/prefState/", [&](const std::string &val) {
      for (const auto &v : c.edit) {
        Set(val + v.first, v.second.c_str());
      }
    });
    ASSERT_GE(VmdbVmCfg_UpdateKind(ctx_, kPrefVal, nullptr, nullptr, VMDBVMCFG_KIND_PREFS, &err),
              0);
    free(err);
    // The newline put in front lets the first line of the file match a search that begins with
    // "\n", so that line needs no special case.
    std::string text = "\n" + ReadFile(Prefs());
    for (const std::string &line : c.lines) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in" << text;
    }
    for (const std::string &key : c.absent) {
      // The space after the key ends the name, so a longer key that merely starts with the same
      // text does not count as a match.
      EXPECT_EQ(text.find("\n" + key + " "), std::string::npos) << key << " in" << text;
    }
    // Loading, posting and storing must all leave the current path at the root, where the case
    // started.
    EXPECT_EQ(CurrentPath(), "/");
  }
}

// Reading a file and writing it back unchanged rewrites nothing, once the
// values the first write-back adds are in the file.
TEST_F(VmCfgPrefsTest, SecondWriteBackChangesNothing) {
  WriteFile(Prefs(), "pref.view.navBar.width = \"300\"\npref.kvm = \"TRUE\"\n");
  // Round 0 may add lines to the file. Round 1 loads that result, so its write-back has nothing
  // left to add and is the one that gets compared.
  for (int round = 0; round < 2; round++) {
    ASSERT_GE(VmdbVmCfg_ReadKind(ctx_, kPrefVal, nullptr, nullptr, VMDBVMCFG_KIND_PREFS, nullptr),
              0);
    PostRequest("/user/prefState/");
    // Taken just before the write-back, so a difference can come only from the update call.
    std::string before = ReadFile(Prefs());
    ASSERT_GE(VmdbVmCfg_UpdateKind(ctx_, kPrefVal, nullptr, nullptr, VMDBVMCFG_KIND_PREFS, nullptr),
              0);
    if (round == 1) {
      EXPECT_EQ(ReadFile(Prefs()), before);
    }
  }
  // The loaded values must survive both rounds. The file's "TRUE" shows as "1" in the tree.
  EXPECT_EQ(Show(std::string(kPrefVal) + "vudo/view/navBar/width"), "300");
  EXPECT_EQ(Show(std::string(kPrefVal) + "vudo/kvm"), "1");
}

} // namespace
