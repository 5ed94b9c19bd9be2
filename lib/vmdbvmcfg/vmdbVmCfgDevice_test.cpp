// The devices of a VM's configuration through the binding: files with devices
// loaded into the VM node, the device elements and their numbering checked,
// the tree changed and the file written back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/takeString.h"
#include "lib/vmdbvmcfg/vmdbVmCfgTestInt.h"

namespace {

using vmcfgtest::kCfgVal;
using vmcfgtest::kVM;

// Drives a VM configuration file through load, check, edit, save and a second look at the keys on
// disk. Most tests are tables of cases: a small file goes in through LoadVM, the tree below
// kCfgVal is compared with pairs of path and value, some nodes are set or unset, SaveVM writes,
// and the file is parsed afresh for its keys. The tests share the context ctx_ of the fixture, so
// the order load, edit, save matters. Others list the device elements, compare whole files byte
// for byte, call the device finder directly or feed in malformed values.
typedef std::vector<std::pair<std::string, std::string>> Values;

// "(none)" stands for a key the file lacks.
constexpr const char *kNone = "(none)";

// The start of every small file: a version, new hardware (no implied USB
// controller) and no first floppy, so that only the slot keys of a case count.
std::string Head(int cfgVersion) {
  // The text ends in a newline, so a case appends its own key lines directly. Head(7) and Head(8)
  // differ in config.version alone, which lets the device type tests put down any difference in
  // the written word to that version.
  return "config.version = \"" + std::to_string(cfgVersion) +
         "\"\nvirtualHW.version = \"4\"\nfloppy0.present = \"FALSE\"\n";
}

// Adds to the base fixture the helpers that tie tree and file together. ExpectValues and SetValues
// work on the tree, ExpectKeys on the saved file, and RunCases chains them for a table of cases.
class VmCfgDeviceTest : public vmcfgtest::VmCfgTest {
 protected:
  // Paths are relative to the value node. An empty expected value serves as the test for absence:
  // the cases expect "" for the class of an element that must not exist, such as
  // dev/#_scsiCtlr1/class when controller 1 is missing.
  void ExpectValues(const Values &values) { ExpectShown(kCfgVal, values); }
  // The pairs form a vector and not a map, so the order written in a case is kept. Cases rely on
  // it to name a choice before the nodes below it, for example parallel hostif "file" first and
  // then hostif/file/filePath.
  void SetValues(const Values &values) { SetAll(kCfgVal, values, kNone); }
  // The keys of the file as it is now.
  void ExpectKeys(const std::string &file, const Values &keys) {
    // A dictionary of its own reads the file from disk, so the check sees what was really written
    // and not what the tree or the binding still holds in memory.
    Dictionary *dict = Dictionary_Create();
    // A failed ASSERT in a helper returns from that helper and not from the test that called it;
    // the failure is still recorded, but the caller goes on with its next statement.
    ASSERT_TRUE(Dictionary_Load(dict, file.c_str(), 0));
    for (const auto &k : keys) {
      // Absence has to be asked for separately, because a key that is missing and a key with an
      // empty value are different results. The pair {"ide0:0.deviceType", kNone} therefore passes
      // only if the writer left the key out altogether.
      std::string value =
          Dictionary_NotSet(dict, k.first.c_str())
              ? kNone
              : qtest::Take(Dictionary_GetStringFmt(dict, NULL, "%s", k.first.c_str()));
      // EXPECT lets the loop go on after a mismatch, so one run reports all wrong keys of the
      // file, each with its name.
      EXPECT_EQ(value, k.second) << k.first;
    }
    Dictionary_Free(dict);
  }
  // The elements of "dev/#", relative to the value node, in order.
  std::string Elements() {
    // The result is one string with a space after each element, also after the last, so an
    // expected list must end in a space too. The order is the order in which the database hands
    // out siblings; the lists below show it to be by name, not by ix.
    std::string list;
    char element[VMDB_MAX_PATH];
    // The bare "#" names no element yet; it is the starting point from which the first sibling is
    // found.
    snprintf(element, sizeof element, "%sdev/#", kCfgVal);
    // The buffer is input and output at once: each call replaces the path with the next sibling,
    // which the next call starts from. Any result other than VMDB_S_OK ends the walk, so an error
    // halfway gives a short list and not a separate failure.
    while (Vmdb_GetNextSibling(ctx_, element, element) == VMDB_S_OK) {
      // The cut is one character less than the length of kCfgVal. The expected lists begin with
      // "dev/", so the returned paths must have one character less in front of it than the path
      // that was passed in. A change to the form of kCfgVal or of the returned path breaks every
      // list.
      list += std::string(element).substr(strlen(kCfgVal) - 1) + " ";
    }
    return list;
  }
  // A file read, its tree checked, changed and written back (with a changed
  // annotation, so that the file is always written), its keys checked.
  struct Case {
    const char *name;
    std::string file;
    Values read;  // below the value node, as shown
    // Applied in order after the read values were checked. An empty list means that the case looks
    // at what loading and saving alone do to the keys.
    Values edit;  // set in the tree; kNone unsets
    // Only the keys named here are checked, so a key that must stay out needs its own entry with
    // kNone.
    Values after; // keys of the written file
  };
  // All cases of a table use the same context and the same file name, one after another. A case
  // must therefore spell out in its file what it depends on, and a table entry is best read as one
  // more load into a context already in use.
  void RunCases(const Case *cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
      const Case &c = cases[i];
      // Adds the name of the case to any failure reported in this pass, including those from the
      // helpers; otherwise the line number would be the same for all cases.
      SCOPED_TRACE(c.name);
      std::string file = Path("dev.rux");
      WriteFile(file, c.file);
      // A load that fails ends the whole table, since the checks that follow would only describe
      // the tree of some earlier state. The results of the value and key checks do not stop the
      // loop.
      ASSERT_GE(LoadVM(file), 0);
      // Must come before the edits, which may overwrite the very nodes compared here: the disk key
      // case reads "k1" and then sets "k2" in the same node.
      ExpectValues(c.read);
      SetValues(c.edit);
      Set(std::string(kCfgVal) + "annotation", ("case " + std::to_string(i)).c_str());
      std::string err;
      EXPECT_GE(SaveVM(file, &err), 0) << err;
      ExpectKeys(file, c.after);
      // Load and save may move the current path of the context while they work, but have to put it
      // back to the root. Left elsewhere, relative paths used by the next caller would resolve
      // below the wrong node.
      EXPECT_EQ(CurrentPath(), "/");
    }
  }
};

// Disks and CD-ROMs are numbered across both buses, SCSI first; controllers by
// their number; floppies by their place among the present ones.
TEST_F(VmCfgDeviceTest, Numbering) {
  // An ix is a base for the kind of device plus a count from 1. The first case gives the SCSI disk
  // 20001, the IDE disk 20002 and the CD-ROM 30001, because CD-ROMs have a count of their own.
  // Name and ix can part ways: controllers 0 and 2 get 150001 and 150002, yet the second is called
  // "SCSI Controller 2". Floppy 1 alone is 40001 but "Floppy 2". With no floppy keys at all,
  // floppy 0 counts as present and floppy 1 does not.
  const Case cases[] = {
      {"a disk on each bus and a CD-ROM",
       Head(8) + "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                 "scsi0:0.fileName = \"s.qdsk\"\nide0:0.present = \"TRUE\"\n"
                 "ide0:0.fileName = \"i.qdsk\"\nide1:0.present = \"TRUE\"\n"
                 "ide1:0.deviceType = \"atapi-cdrom\"\n",
       {{"dev/#_scsiDev0:0/name", "Hard Disk 1"},
        {"dev/#_scsiDev0:0/ix", "20001"},
        {"dev/#_scsiDev0:0/key", "scsi0:0"},
        {"dev/#_scsiDev0:0/media", "fixed"},
        {"dev/#_ideDev0:0/name", "Hard Disk 2"},
        {"dev/#_ideDev0:0/ix", "20002"},
        {"dev/#_ideDev0:0/class/ideDev/subclass/disk/file", "i.qdsk"},
        {"dev/#_ideDev1:0/name", "CD-ROM 1"},
        {"dev/#_ideDev1:0/ix", "30001"},
        {"dev/#_ideDev1:0/media", "removable"},
        {"dev/#_ideDev1:0/class/ideDev/ctlrIx", "1"},
        {"dev/#_ideDev1:0/class/ideDev/ix", "0"}},
       {},
       {{"scsi0.present", "TRUE"}, {"ide0:0.deviceType", kNone}, {"ide1:0.present", "TRUE"}}},
      {"SCSI controllers 0 and 2",
       Head(8) + "scsi0.present = \"TRUE\"\nscsi2.present = \"TRUE\"\n"
                 "scsi2.virtualDev = \"lsilogic\"\n",
       {{"dev/#_scsiCtlr0/name", "SCSI Controller 0"},
        {"dev/#_scsiCtlr0/ix", "150001"},
        {"dev/#_scsiCtlr0/class/scsiCtlr/ix", "0"},
        {"dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "buslogic"},
        {"dev/#_scsiCtlr2/name", "SCSI Controller 2"},
        {"dev/#_scsiCtlr2/ix", "150002"},
        {"dev/#_scsiCtlr2/class/scsiCtlr/ix", "2"},
        {"dev/#_scsiCtlr2/class/scsiCtlr/virtualDev", "lsilogic"},
        {"dev/#_scsiCtlr1/class", ""}},
       {},
       {{"scsi2.virtualDev", "lsilogic"}, {"scsi0.virtualDev", kNone}, {"scsi1.present", kNone}}},
      {"floppy 1 alone",
       Head(8) + "floppy1.present = \"TRUE\"\nfloppy1.fileType = \"file\"\n"
                 "floppy1.fileName = \"f.flp\"\n",
       {{"dev/#_floppy1/ix", "40001"},
        {"dev/#_floppy1/name", "Floppy 2"},
        {"dev/#_floppy1/class/floppy/ix", "1"},
        {"dev/#_floppy1/class/floppy/hostif", "image"},
        {"dev/#_floppy1/class/floppy/hostif/image/filePath", "f.flp"},
        {"dev/#_floppy0/class", ""}},
       {},
       {{"floppy1.fileType", "file"}, {"floppy0.present", "FALSE"}}},
      {"no floppy keys at all",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\n",
       {{"dev/#_floppy0/ix", "40001"},
        {"dev/#_floppy0/name", "Floppy 1"},
        {"dev/#_floppy0/media", "removable"},
        {"dev/#_floppy0/class/floppy/hostif", "device"},
        {"dev/#_floppy0/class/floppy/hostif/device/hostdev", "/dev/fd0"},
        {"dev/#_floppy1/class", ""}},
       {},
       {{"floppy0.present", kNone}, {"floppy0.fileName", "/dev/fd0"}, {"floppy1.present", kNone}}},
  };
  RunCases(cases, sizeof cases / sizeof cases[0]);
  // Devices in higher slots with the lower ones left empty, which is where a count of present
  // devices and a slot number give different results.
  WriteFile(Path("dev.rux"), Head(8) +
                                 "floppy1.present = \"TRUE\"\nserial3.present = \"TRUE\"\n"
                                 "ethernet2.present = \"TRUE\"\nethernet3.present = \"TRUE\"\n"
                                 "parallel2.present = \"TRUE\"\nsound.present = \"TRUE\"\n");
  ASSERT_GE(LoadVM(Path("dev.rux")), 0);
  // Memory, mouse and vcpu appear although the file has no key for them; they do not depend on a
  // presence key. Floppy 0 is missing because Head switches it off, and no USB controller is
  // implied at hardware version 4.
  EXPECT_EQ(Elements(), "dev/#_audio/ dev/#_floppy1/ dev/#_memory/ dev/#_mouse/ dev/#_nic2/ "
                        "dev/#_nic3/ dev/#_parallel2/ dev/#_serial3/ dev/#_vcpu/ ");
  // The ix counts the present devices of a kind while the name is the slot number plus one.
  // Adapter 3 is the second one present, so it has ix 50002 and the name "Ethernet 4"; serial 3 is
  // the first of its kind, hence 90001 and "Serial 4".
  ExpectValues({{"dev/#_nic2/ix", "50001"},
                {"dev/#_nic3/ix", "50002"},
                {"dev/#_nic3/name", "Ethernet 4"},
                {"dev/#_serial3/ix", "90001"},
                {"dev/#_serial3/name", "Serial 4"},
                {"dev/#_parallel2/ix", "80001"},
                {"dev/#_parallel2/name", "Parallel 3"},
                {"dev/#_audio/ix", "70001"},
                {"dev/#_memory/ix", "10001"},
                {"dev/#_mouse/ix", "110001"},
                {"dev/#_vcpu/ix", "140001"},
                {"dev/#_vcpu/name", "Processors"}});
}

// The device type words of both buses, as read and as written back at the
// file's version.
TEST_F(VmCfgDeviceTest, DeviceTypes) {
  // Fits between an element such as dev/#_ideDev0:0 and a leaf. The node itself holds the kind,
  // "disk" or "cdrom", and the details lie below a child of that same name, as in
  // subclass/disk/hostif.
  const std::string ide = "/class/ideDev/subclass";
  const std::string scsi = "/class/scsiDev/subclass";
  // Makes controller 0 explicit, so that a case about a device word does not also depend on the
  // writer adding the missing controller of a SCSI device.
  const std::string scsiHead = "scsi0.present = \"TRUE\"\n";
  // Words are matched without regard to case and written in one spelling: "PLAINDISK" comes back
  // as "plainDisk" at version 7. Version 8 folds the file-backed disk words into "disk", while
  // version 7 keeps the word of the bus. A word of the other bus makes the device a CD-ROM, so
  // "ata-hardDisk" on SCSI is saved as "scsi-cdrom". Reading does not correct the mode of a
  // passthru disk: the tree shows "undoable", and the save makes it "persistent".
  const Case cases[] = {
      {"IDE ata-hardDisk at version 8",
       Head(8) + "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"ata-hardDisk\"\n",
       {{"dev/#_ideDev0:0" + ide, "disk"}, {"dev/#_ideDev0:0" + ide + "/disk/hostif", "file"}},
       {},
       {{"ide0:0.deviceType", "disk"}}},
      {"IDE ata-hardDisk at version 7",
       Head(7) + "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"ata-hardDisk\"\n",
       {{"dev/#_ideDev0:0" + ide, "disk"}},
       {},
       {{"ide0:0.deviceType", "ata-hardDisk"}}},
      {"IDE plainDisk at version 7",
       Head(7) + "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"PLAINDISK\"\n",
       {{"dev/#_ideDev0:1" + ide + "/disk/hostif/file/flat", "1"}},
       {},
       {{"ide0:1.deviceType", "plainDisk"}}},
      {"IDE plainDisk at version 8",
       Head(8) + "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"plainDisk\"\n",
       {{"dev/#_ideDev0:1" + ide + "/disk/hostif/file/flat", "1"}},
       {},
       {{"ide0:1.deviceType", "disk"}}},
      {"SCSI plainDisk at version 7",
       Head(7) + scsiHead + "scsi0:1.present = \"TRUE\"\nscsi0:1.deviceType = \"plainDisk\"\n",
       {{"dev/#_scsiDev0:1" + scsi + "/disk/hostif/file/flat", "1"}},
       {},
       {{"scsi0:1.deviceType", "plainDisk"}}},
      {"SCSI scsi-hardDisk at version 7",
       Head(7) + scsiHead + "scsi0:1.present = \"TRUE\"\nscsi0:1.deviceType = \"scsi-hardDisk\"\n",
       {{"dev/#_scsiDev0:1" + scsi, "disk"}},
       {},
       {{"scsi0:1.deviceType", "scsi-hardDisk"}}},
      {"SCSI ata-hardDisk is a CD-ROM",
       Head(8) + scsiHead + "scsi0:1.present = \"TRUE\"\nscsi0:1.deviceType = \"ata-hardDisk\"\n",
       {{"dev/#_scsiDev0:1" + scsi, "cdrom"}, {"dev/#_scsiDev0:1/name", "CD-ROM 1"}},
       {},
       {{"scsi0:1.deviceType", "scsi-cdrom"}}},
      {"IDE scsi-hardDisk is a CD-ROM",
       Head(8) + "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"scsi-hardDisk\"\n"
                 "ide1:1.fileName = \"/dev/hdd\"\n",
       {{"dev/#_ideDev1:1" + ide, "cdrom"},
        {"dev/#_ideDev1:1" + ide + "/cdrom/hostif/device/hostdev", "/dev/hdd"},
        {"dev/#_ideDev1:1" + ide + "/cdrom/hostif/device/autodetect", "0"}},
       {},
       {{"ide1:1.deviceType", "atapi-cdrom"}, {"ide1:1.fileName", "/dev/hdd"}}},
      {"IDE rawDisk",
       Head(8) + "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"rawDisk\"\n"
                 "ide0:0.fileName = \"raw.qdsk\"\n",
       {{"dev/#_ideDev0:0" + ide + "/disk/hostif", "device"}},
       {},
       {{"ide0:0.deviceType", "rawDisk"}}},
      {"IDE passthru words are CD-ROMs",
       Head(8) + "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"scsi-passthru-rdm\"\n"
                 "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"scsi-passthru\"\n",
       {{"dev/#_ideDev0:0" + ide, "cdrom"}, {"dev/#_ideDev0:1" + ide, "cdrom"}},
       {},
       {{"ide0:0.deviceType", "atapi-cdrom"}, {"ide0:1.deviceType", "atapi-cdrom"}}},
      {"SCSI passthru disk: mode made persistent",
       Head(8) + scsiHead +
           "scsi0:2.present = \"TRUE\"\n"
           "scsi0:2.deviceType = \"scsi-passthru-rdm\"\nscsi0:2.mode = \"undoable\"\n",
       {{"dev/#_scsiDev0:2" + scsi + "/disk/hostif", "device"},
        {"dev/#_scsiDev0:2" + scsi + "/disk/hostif/device/type", "scsi-passthru-rdm"},
        {"dev/#_scsiDev0:2" + scsi + "/disk/mode", "undoable"}},
       {},
       {{"scsi0:2.deviceType", "scsi-passthru-rdm"}, {"scsi0:2.mode", "persistent"}}},
      {"SCSI device word in other capitals",
       Head(8) + scsiHead +
           "scsi0:2.present = \"TRUE\"\n"
           "scsi0:2.deviceType = \"SCSI-NonPassthru-RDM\"\n",
       {{"dev/#_scsiDev0:2" + scsi + "/disk/hostif/device/type", "scsi-nonpassthru-rdm"}},
       {},
       {{"scsi0:2.deviceType", "scsi-nonpassthru-rdm"}, {"scsi0:2.mode", kNone}}},
      {"CD-ROM images and raw drives on both buses",
       Head(8) + scsiHead +
           "scsi0:3.present = \"TRUE\"\nscsi0:3.deviceType = \"cdrom-image\"\n"
           "scsi0:3.fileName = \"a.iso\"\nide1:0.present = \"TRUE\"\n"
           "ide1:0.deviceType = \"cdrom-raw\"\nide1:0.fileName = \"/dev/hdc\"\n",
       {{"dev/#_scsiDev0:3" + scsi + "/cdrom/hostif", "image"},
        {"dev/#_scsiDev0:3" + scsi + "/cdrom/hostif/image/filePath", "a.iso"},
        {"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/raw", "1"},
        {"dev/#_ideDev1:0/name", "CD-ROM 2"}},
       {{"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/raw", "0"}},
       {{"scsi0:3.deviceType", "cdrom-image"}, {"ide1:0.deviceType", "atapi-cdrom"}}},
      {"CD-ROM without a file name: IDE looks for one, SCSI does not",
       Head(8) + scsiHead +
           "scsi0:4.present = \"TRUE\"\nscsi0:4.deviceType = \"scsi-cdrom\"\n"
           "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n",
       {{"dev/#_scsiDev0:4" + scsi + "/cdrom/hostif/device/autodetect", "0"},
        {"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/autodetect", "1"}},
       {},
       {{"ide1:0.fileName", kNone}, {"ide1:0.autodetect", "TRUE"}, {"scsi0:4.autodetect", kNone}}},
      {"autodetecting CD-ROM with a file name keeps auto detect",
       Head(8) + "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                 "ide1:0.fileName = \"auto detect\"\nide1:0.autodetect = \"TRUE\"\n",
       {{"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/autodetect", "1"},
        {"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/hostdev", "auto detect"}},
       {{"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/hostdev", "/dev/hdc"}},
       {{"ide1:0.fileName", "auto detect"}}},
      {"autodetection switched on replaces a named drive",
       Head(8) + "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                 "ide1:0.fileName = \"/dev/hdc\"\n",
       {{"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/autodetect", "0"}},
       {{"dev/#_ideDev1:0" + ide + "/cdrom/hostif/device/autodetect", "1"}},
       {{"ide1:0.fileName", "auto detect"}, {"ide1:0.autodetect", "TRUE"}}},
      {"SCSI target 15 of controller 3 and no target 16",
       Head(8) + "scsi3.present = \"TRUE\"\nscsi3:15.present = \"TRUE\"\n"
                 "scsi3:15.fileName = \"t15.qdsk\"\nscsi3:16.present = \"TRUE\"\n"
                 "scsi3:16.fileName = \"t16.qdsk\"\n",
       {{"dev/#_scsiDev3:15" + scsi + "/disk/file", "t15.qdsk"},
        {"dev/#_scsiDev3:15/class/scsiDev/ix", "15"},
        {"dev/#_scsiDev3:16/class", ""}},
       {{"dev/#_scsiDev3:15" + scsi + "/disk/file", "moved.qdsk"}},
       {{"scsi3:15.fileName", "moved.qdsk"}, {"scsi3:16.fileName", "t16.qdsk"}}},
      {"a device completes its controller",
       Head(8) + "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                 "scsi1:0.present = \"TRUE\"\nscsi1:0.fileName = \"d.qdsk\"\n",
       {{"dev/#_scsiDev1:0/name", "Hard Disk 1"}, {"dev/#_scsiCtlr1/class", ""}},
       {},
       {{"scsi1.present", "TRUE"}, {"scsi1.virtualDev", "lsilogic"}}},
      {"a completed controller without a first emulation",
       Head(8) + "scsi2:0.present = \"TRUE\"\n",
       {},
       {},
       {{"scsi2.present", "TRUE"}, {"scsi2.virtualDev", kNone}, {"scsi0.present", kNone}}},
      {"a generic SCSI device",
       Head(8) + scsiHead +
           "scsi0:5.present = \"TRUE\"\nscsi0:5.deviceType = \"scsi-passthru\"\n"
           "scsi0:5.fileName = \"/dev/sg1\"\nscsi0:5.startConnected = \"FALSE\"\n",
       {{"dev/#_scsiDev0:5/name", "Generic SCSI"},
        {"dev/#_scsiDev0:5/ix", "100001"},
        {"dev/#_scsiDev0:5/media", "removable"},
        {"dev/#_scsiDev0:5/media/removable/startConnected", "0"},
        {"dev/#_scsiDev0:5" + scsi, "passthru"},
        {"dev/#_scsiDev0:5" + scsi + "/passthru/hostdev", "/dev/sg1"}},
       {{"dev/#_scsiDev0:5" + scsi + "/passthru/hostdev", "/dev/sg2"}},
       {{"scsi0:5.deviceType", "scsi-passthru"},
        {"scsi0:5.fileName", "/dev/sg2"},
        {"scsi0:5.startConnected", "FALSE"}}},
      {"a disk without host interface writes its presence only",
       Head(8) + "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.qdsk\"\n",
       {},
       {{"dev/#_ideDev0:0" + ide + "/disk/hostif", kNone},
        {"dev/#_ideDev0:0" + ide + "/disk/file", "b.qdsk"}},
       {{"ide0:0.present", "TRUE"}, {"ide0:0.fileName", "a.qdsk"}, {"ide0:0.deviceType", kNone}}},
      {"a CD-ROM without host interface writes its presence only",
       Head(8) + "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                 "ide1:0.fileName = \"/dev/hdc\"\n",
       {},
       {{"dev/#_ideDev1:0" + ide + "/cdrom/hostif", kNone}},
       {{"ide1:0.present", "TRUE"},
        {"ide1:0.fileName", "/dev/hdc"},
        {"ide1:0.startConnected", kNone}}},
      {"the disk key goes both ways",
       Head(8) + "ide0:0.present = \"TRUE\"\nide0:0.key = \"k1\"\n",
       {{"dev/#_ideDev0:0" + ide + "/disk/key", "k1"}},
       {{"dev/#_ideDev0:0" + ide + "/disk/key", "k2"}},
       {{"ide0:0.key", "k2"}}},
  };
  // Several cases show edits that must not reach the file. With autodetect on, a new hostdev is
  // ignored and "auto detect" stays; a disk or CD-ROM whose hostif is unset keeps its old
  // fileName. Target 16 is not read, but its keys survive the save. A device on scsi1 without
  // scsi1.present makes the writer add it, with the emulation "lsilogic" taken from scsi0; in the
  // scsi2 case there is no emulation to copy, so no virtualDev is written.
  RunCases(cases, sizeof cases / sizeof cases[0]);
}

// Every device type word on both buses: what the slot becomes, and the word
// written back at versions 8 and 7.
TEST_F(VmCfgDeviceTest, DeviceTypeWords) {
  // Hides the Case of the fixture inside this test. A row is run at two versions and checks one
  // word, so it needs no lists of values.
  struct Case {
    bool scsi;
    const char *word;
    // Used twice: as the expected value of the subclass node and as the name of the child below
    // which hostif is looked up.
    const char *subclass;
    const char *hostif; // "" for the generic device
    // The expected deviceType after a save at version 8, with the one for version 7 in the next
    // field. They differ only where the device is a disk kept in a file.
    const char *v8;
    const char *v7;
  };
  // On IDE the disk words are "disk", "ata-hardDisk", "plainDisk" and "rawDisk"; the other words
  // in the table give a CD-ROM. SCSI adds the two rdm words as disks on a host device and
  // "scsi-passthru" as the generic device. A CD-ROM that was reached through a foreign word is
  // saved with the plain CD-ROM word of its bus, so the original word is lost after one save.
  const Case cases[] = {
      {false, "disk", "disk", "file", "disk", "ata-hardDisk"},
      {false, "ata-hardDisk", "disk", "file", "disk", "ata-hardDisk"},
      {false, "scsi-hardDisk", "cdrom", "device", "atapi-cdrom", "atapi-cdrom"},
      {false, "plainDisk", "disk", "file", "disk", "plainDisk"},
      {false, "rawDisk", "disk", "device", "rawDisk", "rawDisk"},
      {false, "scsi-passthru-rdm", "cdrom", "device", "atapi-cdrom", "atapi-cdrom"},
      {false, "scsi-nonpassthru-rdm", "cdrom", "device", "atapi-cdrom", "atapi-cdrom"},
      {false, "scsi-passthru", "cdrom", "device", "atapi-cdrom", "atapi-cdrom"},
      {false, "cdrom-image", "cdrom", "image", "cdrom-image", "cdrom-image"},
      {false, "cdrom-raw", "cdrom", "device", "cdrom-raw", "cdrom-raw"},
      {false, "atapi-cdrom", "cdrom", "device", "atapi-cdrom", "atapi-cdrom"},
      {false, "scsi-cdrom", "cdrom", "device", "atapi-cdrom", "atapi-cdrom"},
      {true, "disk", "disk", "file", "disk", "scsi-hardDisk"},
      {true, "ata-hardDisk", "cdrom", "device", "scsi-cdrom", "scsi-cdrom"},
      {true, "scsi-hardDisk", "disk", "file", "disk", "scsi-hardDisk"},
      {true, "plainDisk", "disk", "file", "disk", "plainDisk"},
      {true, "rawDisk", "disk", "device", "rawDisk", "rawDisk"},
      {true, "scsi-passthru-rdm", "disk", "device", "scsi-passthru-rdm", "scsi-passthru-rdm"},
      {true, "scsi-nonpassthru-rdm", "disk", "device", "scsi-nonpassthru-rdm",
       "scsi-nonpassthru-rdm"},
      {true, "scsi-passthru", "passthru", "", "scsi-passthru", "scsi-passthru"},
      {true, "cdrom-image", "cdrom", "image", "cdrom-image", "cdrom-image"},
      {true, "cdrom-raw", "cdrom", "device", "cdrom-raw", "cdrom-raw"},
      {true, "atapi-cdrom", "cdrom", "device", "scsi-cdrom", "scsi-cdrom"},
      {true, "scsi-cdrom", "cdrom", "device", "scsi-cdrom", "scsi-cdrom"},
  };
  for (const Case &c : cases) {
    // The file is written anew for each version, so the second pass starts from the original word
    // and not from what the first save made of it.
    for (int version : {8, 7}) {
      std::string name = std::string(c.scsi ? "SCSI " : "IDE ") + c.word + " at version " +
                         std::to_string(version);
      SCOPED_TRACE(name);
      const char *slot = c.scsi ? "scsi0:0" : "ide0:0";
      std::string element = c.scsi ? "dev/#_scsiDev0:0/" : "dev/#_ideDev0:0/";
      // For the SCSI row "rawDisk" this becomes dev/#_scsiDev0:0/class/scsiDev/subclass, which
      // must show "disk"; with "/disk/hostif" added it must show "device".
      std::string sub = element + (c.scsi ? "class/scsiDev/subclass" : "class/ideDev/subclass");
      std::string file = Path("t.rux");
      // The slot gets a file name as well, because an IDE CD-ROM without one is read as
      // autodetecting, which would bring a second rule into the table.
      WriteFile(file, Head(version) + (c.scsi ? "scsi0.present = \"TRUE\"\n" : "") + slot +
                          ".present = \"TRUE\"\n" + slot + ".fileName = \"x\"\n" + slot +
                          ".deviceType = \"" + c.word + "\"\n");
      // Ends the test at the first word that does not load; the trace set above tells which bus,
      // word and version it was.
      ASSERT_GE(LoadVM(file), 0);
      EXPECT_EQ(Show(kCfgVal + sub), c.subclass);
      // The generic SCSI device has no hostif node; its hostdev lies directly below
      // subclass/passthru, so there is nothing to compare.
      if (c.hostif[0] != '\0') {
        EXPECT_EQ(Show(kCfgVal + sub + "/" + c.subclass + "/hostif"), c.hostif);
      }
      // Gives the tree a value that the file lacks, so that the save has something to write even
      // for a word that comes back unchanged.
      Set(std::string(kCfgVal) + "annotation", name.c_str());
      ASSERT_GE(SaveVM(file), 0);
      // For the SCSI word "disk" this expects "disk" at version 8 and "scsi-hardDisk" at version
      // 7.
      ExpectKeys(file, {{std::string(slot) + ".deviceType", version == 8 ? c.v8 : c.v7}});
    }
  }
}

// An element that another client made is gone after a read unless the file
// holds its device, which then lives under its own id.
TEST_F(VmCfgDeviceTest, ElementsOfOtherClients) {
  std::string file = Path("dev.rux");
  WriteFile(file, Head(8));
  ASSERT_GE(LoadVM(file), 0);
  // The id "#9" differs from the ids the reader makes, which start with "#_" and are built from
  // kind and slot. The class value also names the child node that holds the details, hence
  // class/floppy/ix for the slot.
  Set(std::string(kCfgVal) + "dev/#9/class", "floppy");
  Set(std::string(kCfgVal) + "dev/#9/class/floppy/ix", "1");
  // The same file again, with no key for floppy 1. The load has to drop the foreign element and
  // not merely add what the file holds.
  ASSERT_GE(LoadVM(file), 0);
  EXPECT_EQ(Elements(), "dev/#_memory/ dev/#_mouse/ dev/#_vcpu/ ");

  // Written while it is there, it reaches the file and comes back by its slot.
  Set(std::string(kCfgVal) + "dev/#9/class", "floppy");
  // The slot number in the tree, not the element id, decides which keys are written: ix 1 leads to
  // floppy1 although the element is called "#9".
  Set(std::string(kCfgVal) + "dev/#9/class/floppy/ix", "1");
  // Needed this time because the element is going to be saved: the host interface selects the node
  // below which the writer finds the device name.
  Set(std::string(kCfgVal) + "dev/#9/class/floppy/hostif", "device");
  Set(std::string(kCfgVal) + "dev/#9/class/floppy/hostif/device/hostdev", "/dev/fd1");
  // No annotation is changed here; the new floppy is itself the difference that must make the save
  // write the file.
  ASSERT_GE(SaveVM(file), 0);
  ExpectKeys(file, {{"floppy1.present", "TRUE"}, {"floppy1.fileName", "/dev/fd1"}});
  ASSERT_GE(LoadVM(file), 0);
  // Exactly one floppy may be left. If "#9" stayed beside "#_floppy1", the tree would hold the
  // same device twice.
  EXPECT_EQ(Elements(), "dev/#_floppy1/ dev/#_memory/ dev/#_mouse/ dev/#_vcpu/ ");
}

// The finder prefers the first present match and falls back to the last one
// that is not present.
TEST_F(VmCfgDeviceTest, FindDevice) {
  // One node to be put below dev/. The id includes the "#", and ix is the slot within the class,
  // not the numbered ix of the device.
  struct Element {
    const char *id;
    const char *cls;
    int ix;
    bool present;
  };
  struct Case {
    const char *name;
    std::vector<Element> elements;
    const char *cls;
    // The slot asked for, or VMDBVMCFG_ANY_INDEX to match on the class alone.
    int ix;
    VmdbResult ret;
    const char *found;
  };
  // In the case with none present, #a and #b match slot 0 and #c has slot 1, so the answer is #b:
  // the last match, not the last element. With any index, #a (serial 3, not present) is passed
  // over for #b (serial 2, present). No match gives VMDB_S_FALSE.
  const Case cases[] = {
      {"present second wins",
       {{"#a", "floppy", 0, false}, {"#b", "floppy", 0, true}},
       "floppy",
       0,
       VMDB_S_OK,
       "dev/#b/"},
      {"first present wins",
       {{"#a", "floppy", 0, true}, {"#b", "floppy", 0, true}},
       "floppy",
       0,
       VMDB_S_OK,
       "dev/#a/"},
      {"none present: the last",
       {{"#a", "floppy", 0, false}, {"#b", "floppy", 0, false}, {"#c", "floppy", 1, false}},
       "floppy",
       0,
       VMDB_S_OK,
       "dev/#b/"},
      {"other index and class do not match",
       {{"#a", "floppy", 1, true}, {"#b", "serial", 0, true}},
       "floppy",
       0,
       VMDB_S_FALSE,
       ""},
      {"any index",
       {{"#a", "serial", 3, false}, {"#b", "serial", 2, true}},
       "serial",
       VMDBVMCFG_ANY_INDEX,
       VMDB_S_OK,
       "dev/#b/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids #a and #b, so whatever the case before left below the value node has
    // to go first; an old #c, for example, would otherwise still be a candidate.
    ASSERT_GE(Vmdb_Unset(ctx_, kCfgVal), 0);
    for (const Element &e : c.elements) {
      std::string base = std::string(kCfgVal) + "dev/" + e.id + "/";
      Set(base + "class", e.cls);
      Set(base + "class/" + e.cls + "/ix", std::to_string(e.ix).c_str());
      Set(base + "present", e.present ? "1" : "0");
    }
    // The finder gets no base path. It searches from the current path and answers relative to it,
    // as in "dev/#b/", so the context has to stand on the value node during the call.
    ASSERT_GE(Vmdb_SetCurrentPath(ctx_, kCfgVal), 0);
    char element[VMDBVMCFG_DEVICE_PATH] = "";
    // The call takes two indexes. The first is left open in all cases of this test; the second is
    // the one compared with the ix of the elements.
    EXPECT_EQ(VmdbVmCfgFindDevice(ctx_, c.cls, VMDBVMCFG_ANY_INDEX, c.ix, element), c.ret);
    // The path has a meaning only after a match, so the empty string in the row without one is not
    // compared.
    if (c.ret == VMDB_S_OK) {
      EXPECT_STREQ(element, c.found);
    }
    // Back to the root before the next pass, so that the context is left as it was found and not
    // standing on a node that is about to be unset.
    ASSERT_GE(Vmdb_SetCurrentPath(ctx_, "/"), 0);
  }
}

// The edge cases of the controllers, sound, mouse, ports and adapters.
TEST_F(VmCfgDeviceTest, ControllersPortsAndAdapters) {
  // Adapter cases build their paths on this prefix, whose final slash lets a leaf be added
  // directly. The connection words are matched without regard to case: "HostOnly" shows as
  // "hostOnly" in the tree and is saved as "hostonly".
  const std::string nic = "dev/#_nic0/class/nic/";
  // Without a virtualDev key the emulation depends on the hardware version: 2 gives "sb16" and 3
  // gives "es1371". The two also use different keys for the host device, sound.device for sb16 and
  // sound.fileName for es1371, and the default /dev/dsp of es1371 is not written out.
  const std::string audio = "dev/#_audio/class/audio/";
  // An adapter with nothing but its presence. The address cases add to it: with no address type
  // the tree shows "none" and an empty address, yet the address line stays in the file; with
  // "generated" the address comes from generatedAddress.
  const std::string eth = "ethernet0.present = \"TRUE\"\n";
  // The USB controller is implied at hardware version 3 and absent at 4. Switching it off in the
  // tree writes usb.present FALSE and leaves the autoconnect key alone. A sound.fileName of "-1"
  // turns autodetect on, and autodetect with sb16 is saved as deviceNr -1 with the device set back
  // from /dev/dsp2 to /dev/dsp. Mouse words are translated in both directions, so "msc" in the
  // tree becomes "mousesystems" in the file.
  const Case cases[] = {
      {"USB implied at hardware version 3",
       "config.version = \"8\"\nvirtualHW.version = \"3\"\nfloppy0.present = \"FALSE\"\n",
       {{"dev/#_usbCtlr/name", "USB Controller"},
        {"dev/#_usbCtlr/ix", "60001"},
        {"dev/#_usbCtlr/class/usbCtlr/autoconnectDevices", "1"}},
       {},
       {{"usb.present", "TRUE"}, {"usb.generic.autoconnect", kNone}}},
      {"no USB at hardware version 4",
       Head(8),
       {{"dev/#_usbCtlr/class", ""}},
       {},
       {{"usb.present", kNone}}},
      {"USB switched off",
       Head(8) + "usb.present = \"TRUE\"\nusb.generic.autoconnect = \"FALSE\"\n",
       {{"dev/#_usbCtlr/class/usbCtlr/autoconnectDevices", "0"}},
       {{"dev/#_usbCtlr/present", "0"}},
       {{"usb.present", "FALSE"}, {"usb.generic.autoconnect", "FALSE"}}},
      {"sound at hardware version 2",
       "config.version = \"8\"\nvirtualHW.version = \"2\"\nfloppy0.present = \"FALSE\"\n"
       "usb.present = \"FALSE\"\nsound.present = \"TRUE\"\nsound.device = \"/dev/dsp1\"\n",
       {{audio + "emulation", "sb16"}, {audio + "emulation/sb16/hostdev", "/dev/dsp1"}},
       {},
       {{"sound.virtualDev", "sb16"}, {"sound.device", "/dev/dsp1"}}},
      {"sound at hardware version 3",
       "config.version = \"8\"\nvirtualHW.version = \"3\"\nfloppy0.present = \"FALSE\"\n"
       "usb.present = \"FALSE\"\nsound.present = \"TRUE\"\n",
       {{audio + "emulation", "es1371"}, {audio + "emulation/es1371/hostdev", "/dev/dsp"}},
       {},
       {{"sound.virtualDev", "es1371"}, {"sound.fileName", kNone}}},
      {"-1 means autodetect",
       Head(8) + "sound.present = \"TRUE\"\nsound.virtualDev = \"ES1371\"\n"
                 "sound.fileName = \"-1\"\n",
       {{audio + "emulation/es1371/autodetect", "1"},
        {audio + "emulation/es1371/hostdev", "-1"},
        {"dev/#_audio/media", "removable"}},
       {},
       {{"sound.fileName", "-1"}, {"sound.autodetect", "TRUE"}, {"sound.virtualDev", "es1371"}}},
      {"sb16 autodetect marks the device",
       Head(8) + "sound.present = \"TRUE\"\nsound.virtualDev = \"sb16\"\n"
                 "sound.autodetect = \"TRUE\"\nsound.device = \"/dev/dsp2\"\n",
       {{audio + "emulation/sb16/autodetect", "1"}},
       {},
       {{"sound.deviceNr", "-1"}, {"sound.device", "/dev/dsp"}}},
      {"sound emulation without a file form",
       Head(8) + "sound.present = \"TRUE\"\nsound.virtualDev = \"sb16\"\n",
       {},
       {{audio + "emulation", kNone}, {"dev/#_audio/media/removable/startConnected", "0"}},
       {{"sound.present", "TRUE"}, {"sound.virtualDev", "sb16"}, {"sound.startConnected", kNone}}},
      {"mouse PS/2",
       Head(8) + "mouse.hostType = \"PS/2\"\n",
       {{"dev/#_mouse/class/mouse/hostType", "ps2"}, {"dev/#_mouse/name", "Mouse"}},
       {},
       {{"mouse.hostType", "ps2"}, {"mouse.fileName", kNone}}},
      {"mouse words written as the first of their row",
       Head(8) + "mouse.hostType = \"Intellimouse Explorer PS/2\"\n",
       {{"dev/#_mouse/class/mouse/hostType", "explorerps2"}},
       {{"dev/#_mouse/class/mouse/hostType", "msc"}},
       {{"mouse.hostType", "mousesystems"}}},
      {"SCSI emulation words",
       Head(8) + "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                 "scsi0.sharedBus = \"virtual\"\nscsi1.present = \"TRUE\"\n"
                 "scsi1.virtualDev = \"aic7899\"\n",
       {{"dev/#_scsiCtlr0/class/scsiCtlr/sharedBus", "virtual"},
        {"dev/#_scsiCtlr1/class/scsiCtlr/virtualDev", "aic7899"}},
       {{"dev/#_scsiCtlr0/class/scsiCtlr/sharedBus", "bogus"}},
       {{"scsi0.virtualDev", "lsilogic"},
        {"scsi0.sharedBus", "virtual"},
        {"scsi1.virtualDev", "aic7899"}}},
      {"HostOnly",
       Head(8) + eth + "ethernet0.connectionType = \"HostOnly\"\n",
       {{nic + "hostif", "hostOnly"}, {"dev/#_nic0/name", "Ethernet 1"}},
       {},
       {{"ethernet0.connectionType", "hostonly"}}},
      {"custom maps the vnet",
       Head(8) + eth + "ethernet0.connectionType = \"custom\"\nethernet0.vnet = \"brix3\"\n",
       {{nic + "hostif", "custom"}, {nic + "hostif/custom/brix", "brix3"}},
       {{nic + "hostif/custom/brix", "brix5"}},
       {{"ethernet0.vnet", "brix5"}, {"ethernet0.connectionType", "custom"}}},
      {"pvn maps its id",
       Head(8) + eth + "ethernet0.connectionType = \"pvn\"\nethernet0.pvnID = \"52 1a\"\n",
       {{nic + "hostif/pvn/pvnID", "52 1a"}},
       {},
       {{"ethernet0.pvnID", "52 1a"}}},
      {"devName without a known prefix stays out",
       Head(8) + eth + "ethernet0.devName = \"eth0\"\n",
       {{nic + "devName", "eth0"}},
       {{nic + "devName", "wlan1"}},
       {{"ethernet0.devName", "eth0"}}},
      {"devName with a known prefix is written",
       Head(8) + eth,
       {},
       {{nic + "devName", "dizoz2"}},
       {{"ethernet0.devName", "dizoz2"}}},
      {"no address type",
       Head(8) + eth + "ethernet0.address = \"00:50:56:00:00:01\"\n",
       {{nic + "addressType", "none"}, {nic + "address", ""}},
       {},
       {{"ethernet0.addressType", kNone}, {"ethernet0.address", "00:50:56:00:00:01"}}},
      {"static address in capitals",
       Head(8) + eth +
           "ethernet0.addressType = \"STATIC\"\n"
           "ethernet0.address = \"00:50:56:00:00:01\"\n",
       {{nic + "addressType", "static"}, {nic + "address", "00:50:56:00:00:01"}},
       {{nic + "address", "00:50:56:00:00:02"}},
       {{"ethernet0.address", "00:50:56:00:00:02"}, {"ethernet0.addressType", "static"}}},
      {"generated address",
       Head(8) + eth +
           "ethernet0.addressType = \"generated\"\n"
           "ethernet0.generatedAddress = \"00:0c:29:aa:bb:cc\"\n",
       {{nic + "address", "00:0c:29:aa:bb:cc"}},
       {},
       {{"ethernet0.generatedAddress", "00:0c:29:aa:bb:cc"}}},
      {"unknown emulation leaves node and key",
       Head(8) + eth + "ethernet0.virtualDev = \"pcnet32\"\nethernet0.networkName = \"lab\"\n",
       {{nic + "emulation", "vlance"}, {nic + "networkName", "lab"}}, // what unset shows
       {{nic + "emulation", "e1000"}},
       {{"ethernet0.virtualDev", "pcnet32"}, {"ethernet0.networkName", "lab"}}},
      {"emulation in capitals",
       Head(8) + eth + "ethernet0.virtualDev = \"E1000\"\nethernet0.features = \"0\"\n",
       {{nic + "emulation", "e1000"}, {nic + "features", "0"}},
       {{nic + "emulation", "ruxnet"}, {nic + "networkName", ""}},
       {{"ethernet0.virtualDev", "ruxnet"}, {"ethernet0.networkName", kNone}}},
      {"serial 3 and parallel 2, not serial 4 and parallel 3",
       Head(8) + "serial3.present = \"TRUE\"\nserial3.fileType = \"pipe\"\n"
                 "serial3.fileName = \"/tmp/com\"\nserial3.pipe.endPoint = \"client\"\n"
                 "serial4.present = \"TRUE\"\nparallel2.present = \"TRUE\"\n"
                 "parallel2.fileName = \"/dev/parport2\"\nparallel3.present = \"TRUE\"\n",
       {{"dev/#_serial3/class/serial/hostif", "pipe"},
        {"dev/#_serial3/class/serial/hostif/pipe/endPoint", "client"},
        {"dev/#_serial3/class/serial/ix", "3"},
        {"dev/#_serial4/class", ""},
        {"dev/#_parallel2/class/parallel/hostif/device/hostdev", "/dev/parport2"},
        {"dev/#_parallel2/class/parallel/hostif/device/bidirectional", "1"},
        {"dev/#_parallel3/class", ""}},
       {{"dev/#_serial3/class/serial/hostif/pipe/endPoint", "server"},
        {"dev/#_parallel2/class/parallel/hostif", "file"},
        {"dev/#_parallel2/class/parallel/hostif/file/filePath", "/tmp/lpt"}},
       {{"serial3.pipe.endPoint", "server"},
        {"parallel2.fileType", "file"},
        {"parallel2.fileName", "/tmp/lpt"},
        {"serial4.present", "TRUE"}}},
  };
  // Some edits are refused without failing the save: a sharedBus of "bogus" leaves "virtual", and
  // a devName of "wlan1" leaves "eth0", whereas "dizoz2" is accepted. An adapter whose file says
  // "pcnet32" keeps that key even after the tree is set to "e1000". Keys of ports beyond the
  // range, such as serial4, are not read but stay in the file.
  RunCases(cases, sizeof cases / sizeof cases[0]);
}

// Every kind of device in the writer's own words: written back unchanged it
// gives the same bytes, and a floppy removed in the tree is recorded.
const char kAllDevices[] = "config.version = \"8\"\n"
                           "virtualHW.version = \"4\"\n"
                           "displayName = \"Devices\"\n"
                           "numvcpus = \"2\"\n"
                           "memsize = \"512\"\n"
                           "MemAllowAutoScaleDown = \"FALSE\"\n"
                           "scsi0.present = \"TRUE\"\n"
                           "scsi0.virtualDev = \"lsilogic\"\n"
                           "scsi0.sharedBus = \"none\"\n"
                           "scsi0:0.present = \"TRUE\"\n"
                           "scsi0:0.fileName = \"s.qdsk\"\n"
                           "scsi0:0.mode = \"independent-persistent\"\n"
                           "scsi0:1.present = \"TRUE\"\n"
                           "scsi0:1.deviceType = \"cdrom-image\"\n"
                           "scsi0:1.fileName = \"a.iso\"\n"
                           "scsi0:2.present = \"TRUE\"\n"
                           "scsi0:2.deviceType = \"scsi-passthru\"\n"
                           "scsi0:2.fileName = \"/dev/sg0\"\n"
                           "ide0:0.present = \"TRUE\"\n"
                           "ide0:0.fileName = \"i.qdsk\"\n"
                           "ide0:0.writeThrough = \"TRUE\"\n"
                           "ide0:1.present = \"TRUE\"\n"
                           "ide0:1.deviceType = \"rawDisk\"\n"
                           "ide0:1.fileName = \"raw.qdsk\"\n"
                           "ide1:0.present = \"TRUE\"\n"
                           "ide1:0.deviceType = \"cdrom-raw\"\n"
                           "ide1:0.fileName = \"/dev/hdc\"\n"
                           "ide1:0.exclusive = \"TRUE\"\n"
                           "ide1:0.startConnected = \"FALSE\"\n"
                           "floppy0.fileName = \"/dev/fd0\"\n"
                           "floppy1.present = \"TRUE\"\n"
                           "floppy1.fileType = \"file\"\n"
                           "floppy1.fileName = \"b.flp\"\n"
                           "ethernet0.present = \"TRUE\"\n"
                           "ethernet0.connectionType = \"hostonly\"\n"
                           "ethernet0.virtualDev = \"e1000\"\n"
                           "ethernet0.addressType = \"static\"\n"
                           "ethernet0.address = \"00:50:56:00:00:01\"\n"
                           "ethernet1.present = \"TRUE\"\n"
                           "ethernet1.connectionType = \"custom\"\n"
                           "ethernet1.vnet = \"brix2\"\n"
                           "ethernet1.devName = \"brix2\"\n"
                           "ethernet1.networkName = \"lab\"\n"
                           "ethernet1.features = \"3\"\n"
                           "usb.present = \"TRUE\"\n"
                           "sound.present = \"TRUE\"\n"
                           "sound.virtualDev = \"es1371\"\n"
                           "sound.fileName = \"/dev/dsp1\"\n"
                           "serial0.present = \"TRUE\"\n"
                           "serial0.fileType = \"file\"\n"
                           "serial0.fileName = \"/tmp/serial.log\"\n"
                           "serial0.yieldOnMsrRead = \"TRUE\"\n"
                           "serial1.present = \"TRUE\"\n"
                           "serial1.fileName = \"/dev/ttyS1\"\n"
                           "parallel0.present = \"TRUE\"\n"
                           "parallel0.fileName = \"/dev/parport0\"\n"
                           "parallel0.bidirectional = \"FALSE\"\n"
                           "mouse.hostType = \"imps2\"\n"
                           "mouse.fileName = \"/dev/input/mice\"\n";

// Runs in three stages on one context: load and save without a change, load again over the tree
// that is already filled, then remove floppy 0. The stages build on each other, as the last one
// needs the file still in its original form.
TEST_F(VmCfgDeviceTest, EveryDeviceWritesBackUnchanged) {
  std::string file = Path("all.rux");
  WriteFile(file, kAllDevices);
  ASSERT_GE(LoadVM(file), 0);
  // Floppy 0 is listed although the file gives only its fileName, since a missing presence key
  // means present for that drive. The later removal depends on this.
  EXPECT_EQ(Elements(),
            "dev/#_audio/ dev/#_floppy0/ dev/#_floppy1/ dev/#_ideDev0:0/ dev/#_ideDev0:1/ "
            "dev/#_ideDev1:0/ dev/#_memory/ dev/#_mouse/ dev/#_nic0/ dev/#_nic1/ dev/#_parallel0/ "
            "dev/#_scsiCtlr0/ dev/#_scsiDev0:0/ dev/#_scsiDev0:1/ dev/#_scsiDev0:2/ dev/#_serial0/ "
            "dev/#_serial1/ dev/#_usbCtlr/ dev/#_vcpu/ ");
  // Samples of keys that take another form in the tree: TRUE and FALSE become "1" and "0", and
  // some names change, so yieldOnMsrRead is shown as yieldCpuOnPoll and writeThrough as writethru.
  ExpectValues({{"dev/#_vcpu/class/vcpu/num", "2"},
                {"dev/#_memory/class/memory/sizeMb", "512"},
                {"dev/#_memory/class/memory/allowAutoScaleDown", "0"},
                {"dev/#_ideDev0:0/class/ideDev/subclass/disk/writethru", "1"},
                {"dev/#_ideDev1:0/media/removable/startConnected", "0"},
                {"dev/#_nic1/class/nic/features", "3"},
                {"dev/#_serial0/class/serial/yieldCpuOnPoll", "1"},
                {"dev/#_mouse/class/mouse/hostdev", "/dev/input/mice"}});
  // Comparing bytes cannot tell a skipped write from one with equal content. The inode can, if a
  // save puts a new file in place of the old one, so it is recorded on both sides of the save.
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // No annotation is set before this save, unlike in the tables, because here the point is that an
  // unchanged tree causes no write.
  ASSERT_GE(SaveVM(file), 0);
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "nothing changed, nothing written";
  // Compares the whole text, so the order of the lines, the spelling of the words and the absence
  // of added default keys are covered too.
  EXPECT_EQ(ReadFile(file), kAllDevices);

  // Loaded again into the tree that holds it, the file changes nothing there.
  ASSERT_GE(LoadVM(file), 0);
  ASSERT_GE(SaveVM(file), 0);
  EXPECT_EQ(ReadFile(file), kAllDevices);

  // Floppy 0 taken away: a file that lacks its presence key gains it.
  ASSERT_GE(Vmdb_Unset(ctx_, (std::string(kCfgVal) + "dev/#_floppy0").c_str()), 0);
  ASSERT_GE(SaveVM(file), 0);
  // Dropping the keys would not do, because floppy 0 without a presence key is taken as present at
  // the next load. The explicit FALSE records the removal, and the file name stays as it was.
  ExpectKeys(file, {{"floppy0.present", "FALSE"}, {"floppy0.fileName", "/dev/fd0"}});
  ASSERT_GE(LoadVM(file), 0);
  // Confirms that the recorded FALSE is honoured: an empty class means the element did not come
  // back.
  EXPECT_EQ(Show(std::string(kCfgVal) + "dev/#_floppy0/class"), "");
}

// Values of the file however malformed give a default or a VMDB error, never
// a stop, and a write-back after a load that worked works.
TEST_F(VmCfgDeviceTest, MalformedSlotKeys) {
  // 300 characters, many times longer than any real word used in these tables, put in place of
  // device types, emulations and host types to reach the code that copies or compares such words.
  std::string longWord(300, 'w');
  struct Case {
    const char *name;
    // Appended to Head(8), so the part of the file before these lines is well formed and a failure
    // comes from the keys of the case.
    std::string keys;
  };
  // Covers presence values that are neither TRUE nor FALSE, empty and overlong words, numbers
  // without digits such as "-" and "0x", and slots outside the buses, including the negative
  // target in scsi0:-1. No outcome is fixed for a single case, as either a default or an error
  // will do.
  const Case cases[] = {
      {"presence that is no boolean", "ide0:0.present = \"maybe\"\nscsi0.present = \"\"\n"},
      {"long device type", "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"" + longWord + "\"\n"},
      {"long SCSI emulation",
       "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"" + longWord + "\"\n"},
      {"unknown mode", "scsi0:0.present = \"TRUE\"\nscsi0:0.mode = \"sometimes\"\n"},
      {"empty device type", "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"\"\n"},
      {"numbers that are no numbers",
       "numvcpus = \"two\"\nmemsize = \"-\"\nethernet0.present = \"TRUE\"\n"
       "ethernet0.features = \"0x\"\n"},
      {"long words of the ports",
       "serial0.present = \"TRUE\"\nserial0.fileType = \"" + longWord +
           "\"\nethernet1.present = \"TRUE\"\nethernet1.connectionType = \"" + longWord +
           "\"\nethernet1.addressType = \"" + longWord + "\"\nethernet1.networkName = \"" +
           longWord + "\"\n"},
      {"long mouse and sound words", "mouse.hostType = \"" + longWord +
                                         "\"\nsound.present = \"TRUE\"\nsound.virtualDev = \"" +
                                         longWord + "\"\n"},
      {"slots beyond the buses", "ide2:0.present = \"TRUE\"\nscsi4:0.present = \"TRUE\"\n"
                                 "scsi0:-1.present = \"TRUE\"\nfloppy2.present = \"TRUE\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path("bad.rux");
    WriteFile(file, Head(8) + c.keys);
    std::string err;
    VmdbResult ret = LoadVM(file, &err);
    // Success and the error codes from -1 down to -99 pass; -100 and anything lower fails the
    // check.
    EXPECT_TRUE(ret >= 0 || ret > -100) << ret;
    // Checked before the result is looked at, so a load that gives up halfway has to restore the
    // current path as well.
    EXPECT_EQ(CurrentPath(), "/");
    // A failed load makes no promise about the tree, so saving is tried only after one that
    // worked.
    if (ret >= 0) {
      // The same value can serve all cases because the file is written anew in each pass and does
      // not contain an annotation beforehand.
      Set(std::string(kCfgVal) + "annotation", "x");
      EXPECT_GE(SaveVM(file, &err), 0) << err;
      EXPECT_EQ(CurrentPath(), "/");
    }
  }
}

} // namespace
