// The VM tree as host services declare it, read and written by contexts of
// the same process: where the builder leaves the context, the configuration
// value in its three places, the copy below "/appdata/Qorvex/vmhs/", the
// power-on request, the defaults of a fresh element, the ONEOF choices, the
// binary screenshot, the order the tables declare in, and a run that fails.
#include "lib/vmdbschema/vmSchema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/testing/tempDir.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmdbschema/vmdbSchemaTestInt.h"

namespace {

// The VM tree at "/" with the word 1, as host services declare it.
class VMTree : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may take it for granted
  // that the tree has been declared. Each test gets its own fixture and database, which is why
  // they can all write to the element "#1" without seeing one another's values.
  void SetUp() override {
    VmdbDeclCtx ctx;
    VmdbSchemaExpectClean(&ctx, d_.db(), "/", VmdbSchema_DeclVM);
    ASSERT_GE(VmdbDeclCtx_Finish(&ctx), 0);
  }

  // Counting with TRUE takes in the node at path itself, so one is subtracted to leave only what
  // lies below it.
  int32 Below(const std::string &path) { return Vmdb_CountNodes(d_.db(), path.c_str(), TRUE) - 1; }

  VmdbSchemaDb d_;
};

TEST_F(VMTree, ConfigurationValueHas298NodesInEveryPlace) {
  // The same value is declared as the current configuration, as a queued request and as the input
  // of a command. A field added to the value has to change the count in all three places alike.
  for (const char *place : {"/vm/#/rux/cfgState/val/", "/vm/#/rux/cfgState/req/#/val/",
                            "/vm/#/cmd/##/op/setCfgState/in/val/"}) {
    SCOPED_TRACE(place);
    EXPECT_EQ(Below(place), 298);
    // "dev" itself is not in the 148. With it the device list comes to 149, which leaves 298 - 149
    // = 149 nodes for the value's other fields.
    EXPECT_EQ(Below(std::string(place) + "dev/"), 148); // the device list less its root
  }
  // The raw list in its three places, and the two places of the snapshot
  // command table.
  for (const char *place : {"/vm/#/rux/rawCfgState/val/", "/vm/#/rux/rawCfgState/req/#/val/",
                            "/vm/#/cmd/##/op/setRawCfgState/in/val/"}) {
    EXPECT_EQ(Below(place), 4) << place;
  }
  // No fixed number is given, so the snapshot command table may grow as long as it grows in both
  // places together.
  EXPECT_EQ(Below("/vm/#/rux/snapshot/cmd/"), Below("/vm/#/snapshot/cmd/"));
  EXPECT_TRUE(d_.Has("/vm/#/snapshot/tree/#/parent/"));
  EXPECT_TRUE(d_.Has("/vm/#/snapshot/stunned/"));
}

TEST_F(VMTree, SecondRunBelowAppdataIsAnIndependentCopy) {
  // The dump has to be taken before the second run, while the tree at "/" stands alone. Later
  // dumps hold both trees.
  std::vector<std::string> first = DumpLines(d_.db());
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d_.db(), "/");
  VmdbSchemaCheckLines check;
  // Each name is declared and then entered, so the builder's relative paths land below the third
  // one. The builder returns to the level it was called at, so exactly three leaves are needed to
  // get back to "/".
  for (const char *name : {"appdata", "Qorvex", "vmhs"}) {
    VMDB_DECL_NODE(&ctx, name, VMDB_SCHEMA_NODE, NULL);
    VMDB_DECL_ENTER(&ctx);
  }
  VmdbDeclCtx_Include(&ctx, VmdbSchema_DeclVM);
  for (int i = 0; i < 3; i++) {
    VMDB_DECL_LEAVE(&ctx);
  }
  ASSERT_GE(VmdbDeclCtx_Finish(&ctx), 0);
  EXPECT_TRUE(check.Take().empty());

  const std::string copy = "/appdata/Qorvex/vmhs/";
  std::vector<std::string> mapped;
  for (const std::string &line : DumpLines(d_.db())) {
    // A tab right after the prefix marks the line of "/appdata/Qorvex/vmhs/" itself. It is left
    // out because it would map to the root "/", which the builder does not declare. A line that
    // starts with "/appdata/Qorvex/vmhs/vm/" is kept and becomes one that starts with "/vm/".
    if (line.compare(0, copy.size(), copy) == 0 && line[copy.size()] != '\t') {
      mapped.push_back(Replace(line, copy, "/"));
    }
  }
  std::sort(mapped.begin(), mapped.end());
  // The sizes are compared on their own because the whole comparison below prints only its message
  // on failure, while this one shows both numbers.
  EXPECT_EQ(mapped.size(), first.size());
  EXPECT_TRUE(mapped == first) << "the copy differs from the tree at /";

  // One write goes to each tree and is looked for in the other: the path set at "/" stays unset in
  // the copy, and the state set in the copy leaves the default "poweredOff" at "/".
  ASSERT_EQ(d_.Set("/vm/#1/cfgPath/", "/vms/a.rux"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(copy + "vm/#1/rux/execState/val/", "poweredOn"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(copy + "vm/#1/cfgPath/"), "(unset)");
  EXPECT_EQ(d_.Get("/vm/#1/rux/execState/val/"), "poweredOff");
  EXPECT_EQ(d_.Set(copy + "vm/#1/host/", "/host2/#1/"), VMDB_S_OK) << "the host is absolute";
}

TEST_F(VMTree, PowerOnRequestAndConfigurationRequest) {
  // The test plays both sides of the queue. A caller fills an entry below "req/" and points "new"
  // at it; the owner then writes the entry's status, sets "val" and clears "new". The database
  // carries nothing over by itself, so every step has to be written out.
  const std::string exec = "/vm/#1/rux/execState/";
  ASSERT_EQ(d_.Set(exec + "req/#1/val/", "poweredOn"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(exec + "req/#1/param/softOption/", "soft"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(exec + "req/#1/param/cmdPath/", "/vm/#1/cmd/##1/"), VMDB_S_OK);
  EXPECT_EQ(d_.Set(exec + "req/#1/param/softOption/", "gentle"), VMDB_E_TYPE_MISMATCH);
  // Nothing has set "reset", so this is its default, read beside a parameter that was set.
  EXPECT_EQ(d_.Get(exec + "req/#1/param/reset/"), "0");
  EXPECT_EQ(d_.Get(exec + "val/"), "poweredOff") << "a request changes no state";

  // "new" takes the entry in relative form and reads it back absolute; an
  // entry of another queue does not fit it.
  ASSERT_EQ(d_.Set("/vm/#1/rux/cfgState/req/#2/param/cmdPath/", "/vm/#1/cmd/##2/"), VMDB_S_OK);
  // The entry was created by the line before, so the refusal comes from its place in the
  // configuration queue and not from its absence. The refused write also leaves "new" without a
  // value.
  EXPECT_EQ(d_.Set(exec + "new/", "/vm/#1/rux/cfgState/req/#2/"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(d_.Get(exec + "new/"), "(unset)");
  // The relative form starts at the field itself: from "execState/new/" the ".." leads to
  // "execState/", and "req/#1/" below that is the entry.
  ASSERT_EQ(d_.Set(exec + "new/", "../req/#1/"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(exec + "new/"), exec + "req/#1/");

  // The owner's answer.
  ASSERT_EQ(d_.Set(exec + "req/#1/status/", "done"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(exec + "val/", "poweredOn"), VMDB_S_OK);
  // Unsetting "new" removes the reference and not what it refers to: the status of "req/#1" can
  // still be read afterwards, so a caller can collect the answer once the owner has finished.
  ASSERT_EQ(Vmdb_Unset(d_.ctx(), (exec + "new/").c_str()), VMDB_S_OK);
  EXPECT_EQ(d_.Get(exec + "new/"), "(unset)");
  EXPECT_EQ(d_.Get(exec + "req/#1/status/"), "done");

  // A configuration request reads the current value where it sets nothing.
  const std::string cfg = "/vm/#1/rux/cfgState/";
  ASSERT_EQ(d_.Set(cfg + "val/name/", "alpha"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(cfg + "val/generationNo/", "3"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(cfg + "req/#2/val/name/"), "alpha");
  // From here on the entry holds a value of its own, and its name still has to come from the
  // current configuration. The change to "beta" shows through at once, so the fallback is worked
  // out on each read and is not a copy made when the entry appears.
  ASSERT_EQ(d_.Set(cfg + "req/#2/val/generationNo/", "3"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(cfg + "val/name/", "beta"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(cfg + "req/#2/val/name/"), "beta");
  // Neither the request nor the current value has this device, so the read falls through both to
  // the schema's default.
  EXPECT_EQ(d_.Get(cfg + "req/#2/val/dev/#_nic0/slotNum/"), "-1");
}

TEST_F(VMTree, FreshElementReadsItsDefaultsAndReadingAddsNothing) {
  struct Case {
    const char *path;
    const char *value;
  };
  const Case cases[] = {
      {"/vm/#1/rux/execState/val/", "poweredOff"},
      {"/vm/#1/rux/cfgVersion/", "1"},
      {"/vm/#1/rux/hwVersion/", "1"},
      {"/vm/#1/rux/chkptState/val/item/#00000001/ix/", "-1"},
      {"/vm/#1/rux/chkptState/val/item/#00000001/present/", "1"},
      {"/vm/#1/rux/chkptState/req/#1/param/revertToChkptIx/", "-1"},
      {"/vm/#1/rux/remDev/#1/connectState/val/", "disconnected"},
      {"/vm/#1/rux/guestTools/runningStatus/", "notRunning"},
      {"/vm/#1/rux/id/", "-1"},
      {"/vm/#1/rux/dnd/cap/dndEnable/", "1"},
      {"/vm/#1/rux/dnd/hg/mousePos/x/", "-1"},
      {"/vm/#1/rux/dnd/hg/feedback/", "none"},
      {"/vm/#1/mks/windowState/val/", "windowed"},
      {"/vm/#1/mks/grabState/val/", "ungrabbedHard"},
      {"/vm/#1/mks/allowKeyboardUngrab/", "1"},
      {"/vm/#1/mks/allowButtonDownMotionUngrab/", "0"},
      {"/vm/#1/mks/captureScreenJob/#1/in/imageType/", "png"},
      {"/vm/#1/mks/recordings/#1/status/", "stopped"},
      {"/vm/#1/mks/view/type/", "window"},
      {"/vm/#1/rux/cfgState/val/dev/#1/ix/", "-1"},
      {"/vm/#1/rux/cfgState/val/dev/#1/present/", "1"},
      {"/vm/#1/rux/cfgState/val/autostop/", "poweroff"},
      {"/vm/#1/rux/cfgState/val/autostartDelay/", "-1"},
      {"/vm/#1/rux/cfgState/val/opt/enableLogging/", "1"},
      {"/vm/#1/rux/cfgState/val/guestIsolation/monitorControlDisable/", "1"},
      {"/vm/#1/rux/cfgState/val/guestIsolation/getMhzDisable/", "0"},
      {"/vm/#1/rux/cfgState/val/sharedFolder/#1/readAccess/", "1"},
      {"/vm/#1/led/dev/#1/state/", "off"},
      {"/vm/#1/led/dev/#1/type/", "generic"},
      {"/vm/#1/guest/caps/shfsServerDaemon/", "1"},
      {"/vm/#1/guest/caps/openUrl/", "0"},
      {"/vm/#1/snapshot/mru/maxItems/", "4"},
      {"/vm/#1/snapshot/tree/#1/type/", "undefined"},
      {"/vm/#1/cfgStatus/locked/reason/", "(error -19)"}, // "cfgStatus" names no child yet
      {"/vm/#1/present/", "0"},
      {"/access/rules/#1/#1/access/", "N"},
      {"/access/vmuser/user/#1/isLocalUser/", "1"},
  };
  // Taken before anything is set, and compared again after all the reads. Any Set placed between
  // the two would break the comparison.
  int32 before = d_.Present("/");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Get turns an outcome without a value into text, "(unset)" or "(error -19)", so one table of
    // strings can cover defaults and failures alike.
    EXPECT_EQ(d_.Get(c.path), c.value);
  }

  // Every leaf of a fresh element, read once.
  std::vector<std::string> templates;
  // The walk only collects the template paths, and the reading is done afterwards. The lambda
  // captures nothing, so that it can be passed as a plain function pointer, and reaches the vector
  // through the data argument.
  VmdbDb_ForEach(
      d_.db(), "/vm/#/", TRUE,
      [](void *data, const char *, const char *key, const void *) {
        ((std::vector<std::string> *)data)->push_back(key);
        return 0;
      },
      &templates);
  // Without a lower bound, a walk that found nothing would let the loop below pass without reading
  // a single leaf.
  ASSERT_GT(templates.size(), 1500u);
  for (const std::string &t : templates) {
    // Templates become paths of one element: "/vm/#/cmd/##/op/" turns into "/vm/#1/cmd/##1/op/".
    // The result of Get is dropped, since fields below a choice not yet made have no value to
    // compare; only the tuple count matters here.
    std::string p = Replace(Replace(t, "/##/", "/##1/"), "/#/", "/#1/");
    d_.Get(p);
  }
  EXPECT_EQ(d_.Present("/"), before) << "reads added tuples";

  // Fields below a ONEOF read once it names their branch.
  const std::string scale = "/vm/#1/mks/cmd/##1/op/setScale/in/mode/";
  ASSERT_EQ(d_.Set("/vm/#1/mks/cmd/##1/op/", "setScale"), VMDB_S_OK);
  const Case branches[] = {
      {"targetWidth", "640"}, {"targetHeight", "480"}, {"scaleFactor", "\"1.0\""}};
  for (const Case &b : branches) {
    SCOPED_TRACE(b.path);
    // A ONEOF is set to the name of its child. Each round therefore drops the branch of the round
    // before, and the loop ends with "scaleFactor" chosen.
    ASSERT_EQ(d_.Set(scale, b.path), VMDB_S_OK);
    EXPECT_EQ(d_.Get(scale + b.path + "/value/"), b.value);
  }
  EXPECT_EQ(d_.Present(scale + "targetWidth/"), 0) << "the last choice replaced the first";
  ASSERT_EQ(d_.Set("/vm/#1/cmd/##2/op/", "powerOn"), VMDB_S_OK);
  EXPECT_EQ(d_.Get("/vm/#1/cmd/##2/op/powerOn/in/softOption/"), "default");
  ASSERT_EQ(d_.Set("/vm/#1/rux/migrateState/status/", "to"), VMDB_S_OK);
  EXPECT_EQ(d_.Get("/vm/#1/rux/migrateState/status/to/percentDone/"), "-1");
  const std::string cls = "/vm/#1/rux/cfgState/val/dev/#1/class/";
  // Two choices are nested here, the device class and then its subclass, and the outer one is made
  // first.
  ASSERT_EQ(d_.Set(cls, "scsiDev"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(cls + "scsiDev/subclass/", "disk"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(cls + "scsiDev/subclass/disk/hwVersion/"), "-1");
  EXPECT_EQ(d_.Get(cls + "scsiDev/subclass/disk/mode/"), "persistent");
}

TEST_F(VMTree, OneOfChoicesRemoveWhatTheyReplace) {
  // A take with its inputs, then a stun in the same command.
  const std::string snap = "/vm/#1/rux/snapshot/cmd/##1/op/";
  ASSERT_EQ(d_.Set(snap, "take"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(snap + "take/in/saveDeviceState/"), "1");
  ASSERT_EQ(d_.Set(snap + "take/in/displayName/", "before upgrade"), VMDB_S_OK);
  // Checked before the switch so that the 0 after it proves a removal, and not a branch that was
  // never there.
  EXPECT_EQ(d_.Present(snap + "take/"), 1);
  ASSERT_EQ(d_.Set(snap, "stun"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(snap + "take/"), 0);
  EXPECT_EQ(d_.Get(snap), "stun");

  // A disk backing in the configuration value: a file, then a host device.
  const std::string disk = "/vm/#1/rux/cfgState/val/dev/#_ideDev0:0/class/";
  ASSERT_EQ(d_.Set(disk, "ideDev"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(disk + "ideDev/subclass/", "disk"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(disk + "ideDev/subclass/disk/hostif/", "file"), VMDB_S_OK);
  // A value deep in the branch is set first, so the change to "device" has something to remove
  // together with "file/".
  ASSERT_EQ(d_.Set(disk + "ideDev/subclass/disk/hostif/file/size/", "8192"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(disk + "ideDev/subclass/disk/hostif/", "device"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(disk + "ideDev/subclass/disk/hostif/file/"), 0);
  // The IDE disk's host device has no "type"; the SCSI disk's has.
  EXPECT_FALSE(
      d_.Has("/vm/#/rux/cfgState/val/dev/#/class/ideDev/subclass/disk/hostif/device/type/"));
  // Has asks about the schema and takes the template path with "#", while Get and Set work on an
  // element such as "#1".
  EXPECT_FALSE(d_.Has("/vm/#/rux/cfgState/val/dev/#/class/ideDev/subclass/disk/hwVersion/"));
  EXPECT_TRUE(
      d_.Has("/vm/#/rux/cfgState/val/dev/#/class/scsiDev/subclass/disk/hostif/device/type/"));

  // The busy operation holds a text and its kind at once.
  ASSERT_EQ(d_.Set("/vm/#1/busyOp/", "Deleting snapshot."), VMDB_S_OK);
  ASSERT_EQ(d_.Set("/vm/#1/busyOp/type/", "job"), VMDB_S_OK);
  // In a ONEOF the value names a child. This text names none, and setting "type" below it leaves
  // the text as it was.
  EXPECT_EQ(d_.Get("/vm/#1/busyOp/"), "Deleting snapshot.");
  EXPECT_EQ(d_.Get("/vm/#1/busyOp/type/"), "job");

  // An ENUM word outside the list, and an XREF outside its target.
  EXPECT_EQ(d_.Set("/vm/#1/rux/type/", "tarnwell"), VMDB_E_TYPE_MISMATCH);
  // The target lies in the same snapshot subtree but is no entry of "tree/", so being close by is
  // not enough.
  EXPECT_EQ(d_.Set("/vm/#1/snapshot/current/", "/vm/#1/snapshot/mru/"), VMDB_E_TYPE_MISMATCH);
  ASSERT_EQ(d_.Set("/vm/#1/snapshot/tree/#2/snapshotUID/", "2"), VMDB_S_OK);
  EXPECT_EQ(d_.Set("/vm/#1/snapshot/current/", "/vm/#1/snapshot/tree/#2/"), VMDB_S_OK);
}

TEST_F(VMTree, ScreenshotDataTakesBase64FromTheCoreutilsTool) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/vmSchemaXXXXXX"));
  const std::string raw = tmp.Path("shot.raw");
  const std::string text = tmp.Path("shot.b64");
  const std::string back = tmp.Path("shot.back");
  const std::string data = "/vm/#1/cmd/##1/op/getScreenshot/out/data/";
  // The output field lies below a choice, so the operation is named before the data is written.
  ASSERT_EQ(d_.Set("/vm/#1/cmd/##1/op/", "getScreenshot"), VMDB_S_OK);
  // The lengths cover the padding cases: 1 byte encodes with two "=", 2 bytes with one and 3 with
  // none. 57 bytes give 76 characters, the tool's default line width, and 1000 bytes give 334
  // groups of four, 1336 characters.
  for (int bytes : {1, 2, 3, 57, 1000}) {
    SCOPED_TRACE(bytes);
    // "-w 0" turns off line wrapping. Otherwise the encoding of 1000 bytes would contain newlines.
    std::string make = "head -c " + std::to_string(bytes) + " /dev/urandom >" + raw +
                       " && base64 -w 0 " + raw + " >" + text;
    ASSERT_EQ(system(make.c_str()), 0);
    std::string encoded = qtest::ReadFile(text);
    ASSERT_FALSE(encoded.empty());
    ASSERT_EQ(d_.Set(data, encoded.c_str()), VMDB_S_OK);
    // The stored value overwrites the tool's own output and is decoded from there. The comparison
    // is made on the decoded bytes, so it does not depend on how the text is written.
    qtest::WriteFile(text, d_.Get(data));
    std::string decode = "base64 -d " + text + " >" + back + " && cmp -s " + raw + " " + back;
    EXPECT_EQ(system(decode.c_str()), 0) << "the value decodes to other bytes";
  }
  // Holds the 1000 byte value of the last round, which the refused write must leave in place.
  std::string kept = d_.Get(data);
  EXPECT_EQ(d_.Set(data, "not*base64"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(d_.Get(data), kept);
}

// ---- The order the tables declare in

// The names of the rows of a table directly below prefix, in row order,
// with include rows' tables entered at their places.
void RowNames(const VmdbSchemaTable *table, const std::string &place, const std::string &prefix,
              std::vector<std::string> *names) {
  for (size_t i = 0; i < table->count; i++) {
    const VmdbSchemaRow &row = table->rows[i];
    // The parts are joined as plain text with no slash added, so the path of an include row must
    // bring its own closing slash when its table lies below a node.
    std::string path = place + row.path;
    // This comes before the prefix test because an include row's path can be shorter than the
    // prefix while rows of its table lie below the prefix. The include row itself adds no name.
    if (row.kind == VMDB_ROW_INCLUDE) {
      RowNames(row.include, path, prefix, names);
      continue;
    }
    if (row.kind == VMDB_ROW_MOVE || path.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string rest = path.substr(prefix.size());
    // Only direct children count. With the prefix "vm/#/", the path "vm/#/cmd" leaves "cmd" and is
    // kept, while "vm/#/cmd/##" leaves "cmd/##" and is dropped. An empty rest is the prefix node
    // itself.
    if (!rest.empty() && rest.find('/') == std::string::npos) {
      // Repeats are kept, which is why the VM element's expected list has "snapshot" twice: that
      // name is declared by two rows.
      names->push_back(rest);
    }
  }
}

TEST(VMTreeOrder, TablesDeclareInTheirOwnOrder) {
  struct Case {
    const char *name;
    const VmdbSchemaTable *table;
    const char *prefix;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"top level", &vmdbSchemaVMTable, "", {"access", "vm"}},
      {"VM element",
       &vmdbSchemaVMTable,
       "vm/#/",
       {"host", "cfgPath", "status", "vmhsBusy", "cfgStatus", "rux", "msg", "mks", "led", "guest",
        "snapshot", "present", "ruxMounted", "ruxDisconnectError", "snapshot", "cmd", "user",
        "busyOp", "keyLocatorCache"}},
      {"IDE CD-ROM backing",
       &vmdbSchemaVMCfgTable,
       "dev/#/class/ideDev/subclass/cdrom/hostif/device/",
       {"autodetect", "raw", "exclusive", "hostdev", "clientDevice"}},
      {"SCSI CD-ROM backing",
       &vmdbSchemaVMCfgTable,
       "dev/#/class/scsiDev/subclass/cdrom/hostif/device/",
       {"raw", "exclusive", "hostdev", "clientDevice", "autodetect"}},
      {"SCSI disk",
       &vmdbSchemaVMCfgTable,
       "dev/#/class/scsiDev/subclass/disk/",
       {"file", "hwVersion", "writethru", "key", "mode", "hostif"}},
      {"process tables",
       &vmdbSchemaRuxCmdsTable,
       "",
       {"migrateState", "testOnly", "testAutomation", "dnd"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    RowNames(c.table, "", c.prefix, &names);
    // Vector equality makes the order count. The two CD-ROM cases hold the same five names, with
    // "autodetect" first for IDE and last for SCSI, so sorting the rows or sharing one table
    // between them would fail here.
    EXPECT_EQ(names, c.names);
  }

  // The value's own fields around the device list.
  std::vector<std::string> value;
  RowNames(&vmdbSchemaVMCfgTable, "", "", &value);
  // Stops the test before end() - 3 could point in front of the first name.
  ASSERT_GE(value.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(value.end() - 3, value.end()),
            (std::vector<std::string>{"dev", "cryptoState", "ancillaryFilesKey"}));
  // Together with the check above, this fixes the last four names: "sharedFolder", "dev",
  // "cryptoState", "ancillaryFilesKey".
  EXPECT_EQ(std::find(value.begin(), value.end(), "sharedFolder") + 1,
            std::find(value.begin(), value.end(), "dev"));
}

TEST(VMTreeFailure, ARunAtAnUndeclaredPathDeclaresNothing) {
  VmdbSchemaDb d;
  int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
  // Created before the run so that it collects the line the failure is expected to write.
  VmdbSchemaCheckLines check;
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
  EXPECT_EQ(VmdbSchema_Run(d.db(), "/nowhere/", builders, 1), VMDB_E_NOT_FOUND);
  std::vector<std::string> lines = check.Take();
  // A single line is expected although the builder has many rows to declare, so the first failure
  // is reported and the rest add nothing. The assertion also guards lines[0] below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lib/vmdbschema/vmSchema.cpp:"), std::string::npos) << lines[0];
  EXPECT_EQ(Vmdb_CountNodes(d.db(), "/", TRUE), before);

  // Each builder of the tree on its own restores path and depth, at 1 and 7.
  const struct {
    const char *name;
    VmdbSchemaBuilder builder;
    uint32 leaves; // 0: the entry word
  } builders2[] = {
      {"rux", VmdbSchema_DeclRux, 1},
      {"process tables", VmdbSchema_DeclRuxCmds, 0},
      {"console", VmdbSchema_DeclMKS, 0},
      {"LEDs", VmdbSchema_DeclLed, 0},
      {"guest", VmdbSchema_DeclGuest, 0},
      {"value", VmdbSchema_DeclVMCfg, 0},
      {"snapshots", VmdbSchema_DeclSnapshotCmds, 0},
      {"user", VmdbSchema_DeclVMUserCmds, 0},
      {"disk arguments", VmdbSchema_DeclDiskCreateArgs, 0},
      {"VM arguments", VmdbSchema_DeclVMCreateArgs, 0},
      {"clone list", VmdbSchema_DeclCloneList, 0},
  };
  for (const auto &b : builders2) {
    // At the word 1 alone, a builder that leaves 1 looks the same as one that restores its entry
    // word. At 7 they differ: the "rux" builder must leave 1 and the others 7.
    for (uint32 word : {1u, 7u}) {
      SCOPED_TRACE(std::string(b.name) + " at " + std::to_string(word));
      // A new database for each pair keeps the nodes of one builder from meeting those of another,
      // or its own from the round before.
      VmdbSchemaDb f;
      f.Node("/x/", 1);
      VmdbDeclCtx ctx;
      VmdbSchemaTestEnter(&ctx, f.db(), "/x/", word);
      // Starts after the context has entered its level, so only lines written by the builder
      // itself are counted.
      VmdbSchemaCheckLines quiet;
      b.builder(&ctx);
      EXPECT_TRUE(quiet.Take().empty());
      EXPECT_GE(ctx.status, 0);
      // The entered level is named after the word, so at 7 the path must again be "/x/7/" with a
      // depth of 1, and flags[1] is the word of that level.
      EXPECT_EQ(ctx.path, "/x/" + std::to_string(word) + "/");
      EXPECT_EQ(ctx.depth, 1);
      EXPECT_EQ(ctx.flags[1], b.leaves != 0 ? b.leaves : word);
    }
  }
}

} // namespace
