// The property tables, by handle type, as constant data, and the table list
// that property lists search. A table ends with a row whose id is 0.
#include "apps/lib/quillon/quillonHandle.h"
#include "apps/lib/quillon/quillonProperty.h"

// Describes each property by a constant row: its id, value type, kind of storage, and the path,
// key or label that goes with it. Rows are grouped in one table per handle type and one per pair
// of device kind and backing. Three lookups at the end lead to them: by handle type, by device
// kind and backing, or by id alone through a fixed order of all tables. They hand out pointers
// into static data, so there is nothing to free or lock, and a failed search gives NULL. Every
// table has to end with the row of id 0, because callers get no length.
#define PI QUILLON_PROPTYPE_INT
#define PS QUILLON_PROPTYPE_STRING
#define PB QUILLON_PROPTYPE_BOOL
#define PH QUILLON_PROPTYPE_HANDLE
#define PL QUILLON_PROPTYPE_INT64
#define RO QUILLON_PROPFLAG_READ_ONLY

// Fills the descriptor by position, so the order here must stay that of the struct's fields. The
// short macros below fix the fields that rarely vary; a row that needs something else, such as an
// integer default, uses this one directly.
#define QUILLON_ROW(id, type, storage, flags, path, setPath, defString, defInt, defBool, writeMap, \
                    readMap)                                                                       \
  { id, type, storage, flags, path, setPath, defString, defInt, defBool, writeMap, readMap }
// The key goes into the path field; there is no separate set path and no default.
#define QUILLON_FILE_ROW(id, type, key)                                                            \
  QUILLON_ROW(id, type, QUILLON_STORAGE_FILE, 0, key, NULL, NULL, 0, FALSE, NULL, NULL)
// Takes two paths, one for path and one for setPath. Rows that have no second path pass NULL.
#define QUILLON_VMDB_ROW(id, type, path, setPath)                                                  \
  QUILLON_ROW(id, type, QUILLON_STORAGE_VMDB, 0, path, setPath, NULL, 0, FALSE, NULL, NULL)
// The label shares the path field with the keys and paths of other storages, and is NULL in many
// rows.
#define QUILLON_OP_ROW(id, type, label)                                                            \
  QUILLON_ROW(id, type, QUILLON_STORAGE_OP, 0, label, NULL, NULL, 0, FALSE, NULL, NULL)
// Carries nothing but the id and its type, which is what the variable-argument calls of a property
// list need to read their arguments.
#define QUILLON_NONE_ROW(id, type)                                                                 \
  QUILLON_ROW(id, type, QUILLON_STORAGE_NONE, 0, NULL, NULL, NULL, 0, FALSE, NULL, NULL)
// Rows of the device tree: written at their own path, below the device's node.
#define QUILLON_DEV_ROW(id, type, flags, path, defString)                                          \
  QUILLON_ROW(id, type, QUILLON_STORAGE_VMDB, flags, path, NULL, defString, 0, FALSE, NULL, NULL)
// The search by id stops at this row, and without it would run past the end of the array. It also
// means that 0 can never be a property id, which fits its use as the end mark in argument lists.
#define QUILLON_END_ROW                                                                            \
  { 0, 0, 0, 0, NULL, NULL, NULL, 0, FALSE, NULL, NULL }

// --- Objects with files, jobs and results ------------------------------------------

static const QuillonPropertyDesc quillonVMTeamTable[] = {
    QUILLON_OP_ROW(61000, PS, "url"),
    QUILLON_FILE_ROW(61001, PS, "name"),
    QUILLON_FILE_ROW(61002, PS, "VMTeamId"),
    QUILLON_OP_ROW(61003, PI, NULL),
    QUILLON_END_ROW,
};

// None of these rows has a label; what they give is the type. It decides how a property list call
// reads its arguments: 63002 takes a string, 63003 an int32, 63027 an int64 and 63001 a handle. A
// wrong type here would make the call misread that argument and those after it. The order of the
// ids does not matter to the search.
static const QuillonPropertyDesc quillonJobTable[] = {
    QUILLON_OP_ROW(63000, PI, NULL),
    QUILLON_OP_ROW(63001, PH, NULL),
    QUILLON_OP_ROW(63002, PS, NULL),
    QUILLON_OP_ROW(63003, PI, NULL),
    QUILLON_OP_ROW(63004, PI, NULL),
    QUILLON_OP_ROW(63005, PS, NULL),
    QUILLON_OP_ROW(63006, PS, NULL),
    QUILLON_OP_ROW(63007, PS, NULL),
    QUILLON_OP_ROW(63008, PH, NULL),
    QUILLON_OP_ROW(63009, PH, NULL),
    QUILLON_OP_ROW(63026, PH, NULL),
    QUILLON_OP_ROW(63010, PB, NULL),
    QUILLON_OP_ROW(63011, PS, NULL),
    QUILLON_OP_ROW(63012, PB, NULL),
    QUILLON_OP_ROW(63013, PB, NULL),
    QUILLON_OP_ROW(63014, PI, NULL),
    QUILLON_OP_ROW(63015, PI, NULL),
    QUILLON_OP_ROW(63016, PI, NULL),
    QUILLON_OP_ROW(63017, PI, NULL),
    QUILLON_OP_ROW(63018, PI, NULL),
    QUILLON_OP_ROW(63019, PI, NULL),
    QUILLON_OP_ROW(63020, PI, NULL),
    QUILLON_OP_ROW(63021, PI, NULL),
    QUILLON_OP_ROW(63022, PI, NULL),
    QUILLON_OP_ROW(63023, PI, NULL),
    QUILLON_OP_ROW(63027, PL, NULL),
    QUILLON_OP_ROW(63028, PL, NULL),
    QUILLON_OP_ROW(63029, PI, NULL),
    QUILLON_OP_ROW(63030, PS, NULL),
    QUILLON_OP_ROW(63031, PS, NULL),
    QUILLON_OP_ROW(63032, PS, NULL),
    QUILLON_OP_ROW(63033, PB, NULL),
    QUILLON_OP_ROW(63034, PS, NULL),
    QUILLON_OP_ROW(63035, PS, NULL),
    QUILLON_OP_ROW(67000, PS, NULL),
    QUILLON_OP_ROW(67001, PS, NULL),
    QUILLON_OP_ROW(67002, PI, NULL),
    QUILLON_OP_ROW(67003, PI, NULL),
    QUILLON_END_ROW,
};

// All three values are stored under a key; the key "ErrorResponse" is an int here but a string in
// the script table, under another id.
static const QuillonPropertyDesc quillonBatchTable[] = {
    QUILLON_FILE_ROW(50000, PB, "RunWithoutUI"),
    QUILLON_FILE_ROW(50001, PI, "ActionSequence"),
    QUILLON_FILE_ROW(50002, PI, "ErrorResponse"),
    QUILLON_END_ROW,
};

// Two rows share a line only for layout; the end row still comes last.
static const QuillonPropertyDesc quillonScriptTable[] = {
    QUILLON_FILE_ROW(51000, PS, "Language"),    QUILLON_FILE_ROW(51001, PS, "Interpreter"),
    QUILLON_FILE_ROW(51002, PS, "Code"),        QUILLON_FILE_ROW(51003, PS, "ErrorResponse"),
    QUILLON_FILE_ROW(51004, PS, "Description"), QUILLON_END_ROW,
};

// Mixes three kinds of storage in one table. Where a row has a set path, it is the first path with
// "rux/cfgState/val" replaced by "in/val": "rux/cfgState/val/name" goes with "in/val/name". Rows
// such as 60011 or 60014 have NULL there. 60002 is written out in full because it is the one row
// here with an integer default, 1. Types follow the row and not the look of the name:
// sched/cpu/min is an int, sched/cpu/max a string.
static const QuillonPropertyDesc quillonVMTable[] = {
    QUILLON_OP_ROW(60000, PS, "url"),
    QUILLON_VMDB_ROW(60001, PI, "rux/cfgState/val/dev/#_vcpu/class/vcpu/num",
                     "in/val/dev/#_vcpu/class/vcpu/num"),
    QUILLON_ROW(60002, PI, QUILLON_STORAGE_FILE, 0, "VMType", NULL, NULL, 1, FALSE, NULL, NULL),
    QUILLON_FILE_ROW(60003, PS, "ruxPathName"),
    QUILLON_FILE_ROW(60004, PS, "BaseRUXPathName"),
    QUILLON_FILE_ROW(60005, PS, "ParentVMTeamPathName"),
    QUILLON_VMDB_ROW(60006, PI, "rux/cfgState/val/dev/#_memory/class/memory/sizeMb",
                     "in/val/dev/#_memory/class/memory/sizeMb"),
    QUILLON_FILE_ROW(60007, PB, "ReadOnlyVM"),
    QUILLON_VMDB_ROW(60008, PS, "rux/cfgState/val/name", "in/val/name"),
    QUILLON_VMDB_ROW(60009, PS, "rux/cfgState/val/guestOS", "in/val/guestOS"),
    QUILLON_VMDB_ROW(60010, PS, "rux/cfgState/val/annotation", "in/val/annotation"),
    QUILLON_VMDB_ROW(60011, PI, "rux/cfgVersion", NULL),
    QUILLON_VMDB_ROW(60012, PI, "rux/hwVersion", NULL),
    QUILLON_VMDB_ROW(60013, PS, "rux/cfgState/val/logFileName", "in/val/logFileName"),
    QUILLON_VMDB_ROW(60014, PS, "rux/cfgState/val/nvramFileName", NULL),
    QUILLON_VMDB_ROW(60015, PS, "rux/cfgState/val/migrateHostlog", NULL),
    QUILLON_VMDB_ROW(60016, PS, "rux/cfgState/val/uuid/location", "in/val/uuid/location"),
    QUILLON_VMDB_ROW(60017, PS, "rux/cfgState/val/uuid/bios", "in/val/uuid/bios"),
    QUILLON_VMDB_ROW(60018, PS, "rux/cfgState/val/opt/redoLogDir", "in/val/opt/redoLogDir"),
    QUILLON_VMDB_ROW(60019, PS, "rux/cfgState/val/opt/suspendDirectory",
                     "in/val/opt/suspendDirectory"),
    QUILLON_VMDB_ROW(60020, PS, "rux/cfgState/val/opt/checkpointCptConfigName",
                     "in/val/opt/checkpointCptConfigName"),
    QUILLON_VMDB_ROW(60021, PB, "rux/cfgState/val/useToe", "in/val/useToe"),
    QUILLON_VMDB_ROW(60022, PB, "rux/cfgState/val/opt/runWithDebugInfo",
                     "in/val/opt/runWithDebugInfo"),
    QUILLON_VMDB_ROW(60023, PB, "rux/cfgState/val/opt/enableLogging", "in/val/opt/enableLogging"),
    QUILLON_VMDB_ROW(60024, PB, "rux/cfgState/val/opt/disableAcceleration",
                     "in/val/opt/disableAcceleration"),
    QUILLON_FILE_ROW(60025, PS, "VMId"),
    QUILLON_FILE_ROW(60026, PS, "VMTeamId"),
    QUILLON_VMDB_ROW(60027, PS, "rux/cfgState/val/extendedConfigFile", "in/val/extendedConfigFile"),
    QUILLON_VMDB_ROW(60028, PB, "rux/cfgState/val/inVMTeam", "in/val/inVMTeam"),
    QUILLON_OP_ROW(60029, PI, NULL),
    QUILLON_OP_ROW(60030, PS, "upgradeVmLastMessageId"),
    QUILLON_OP_ROW(60031, PS, "upgradeVmLastMessageText"),
    QUILLON_VMDB_ROW(60032, PB, "rux/cfgState/val/toolScripts/afterPowerOn",
                     "in/val/toolScripts/afterPowerOn"),
    QUILLON_VMDB_ROW(60033, PB, "rux/cfgState/val/toolScripts/afterResume",
                     "in/val/toolScripts/afterResume"),
    QUILLON_VMDB_ROW(60034, PB, "rux/cfgState/val/toolScripts/beforeSuspend",
                     "in/val/toolScripts/beforeSuspend"),
    QUILLON_VMDB_ROW(60035, PB, "rux/cfgState/val/toolScripts/beforePowerOff",
                     "in/val/toolScripts/beforePowerOff"),
    QUILLON_VMDB_ROW(60036, PI, "rux/cfgState/val/sched/cpu/min", "in/val/sched/cpu/min"),
    QUILLON_VMDB_ROW(60037, PS, "rux/cfgState/val/sched/cpu/max", "in/val/sched/cpu/max"),
    QUILLON_VMDB_ROW(60038, PS, "rux/cfgState/val/sched/cpu/units", "in/val/sched/cpu/units"),
    QUILLON_VMDB_ROW(60039, PS, "rux/cfgState/val/sched/cpu/shares", "in/val/sched/cpu/shares"),
    QUILLON_VMDB_ROW(60040, PI, "rux/cfgState/val/sched/mem/min", "in/val/sched/mem/min"),
    QUILLON_VMDB_ROW(60041, PS, "rux/cfgState/val/sched/mem/shares", "in/val/sched/mem/shares"),
    QUILLON_VMDB_ROW(60042, PS, "rux/cfgState/val/sched/group", "in/val/sched/group"),
    QUILLON_VMDB_ROW(60043, PI, "rux/id", NULL),
    QUILLON_VMDB_ROW(60044, PS, "rux/cfgState/val/powerType/powerOff", "in/val/powerType/powerOff"),
    QUILLON_VMDB_ROW(60045, PS, "rux/cfgState/val/powerType/suspend", "in/val/powerType/suspend"),
    QUILLON_VMDB_ROW(60046, PS, "rux/cfgState/val/powerType/reset", "in/val/powerType/reset"),
    QUILLON_VMDB_ROW(60047, PS, "rux/cfgState/val/opt/fileSearchPath", "in/val/opt/fileSearchPath"),
    QUILLON_END_ROW,
};

// The key "name" also occurs in the team table. Keys need to be distinct only within one kind of
// object, while the ids differ.
static const QuillonPropertyDesc quillonLanSegmentTable[] = {
    QUILLON_FILE_ROW(62000, PI, "Bandwidth"),
    QUILLON_FILE_ROW(62001, PI, "PercentPacketLossSimulated"),
    QUILLON_FILE_ROW(62002, PS, "name"),
    QUILLON_FILE_ROW(62003, PS, "PVN"),
    QUILLON_END_ROW,
};

// A single row, still closed by the end row like the longer tables.
static const QuillonPropertyDesc quillonClientMetadataTable[] = {
    QUILLON_FILE_ROW(40000, PI, "MaxEvents"),
    QUILLON_END_ROW,
};

// --- Devices -----------------------------------------------------------------------

// The rows every device begins with; P is the way from the device's class node
// (or subclass node) up to its element.
#define QUILLON_DEVICE_HEAD(P, nameFlags, media)                                                   \
  QUILLON_ROW(500, PI, QUILLON_STORAGE_OP, RO, "UniqueID", NULL, NULL, 0, FALSE, NULL, NULL),      \
      QUILLON_DEV_ROW(502, PS, nameFlags, P "name", NULL),                                         \
      QUILLON_DEV_ROW(501, PS, RO, P "key", NULL), QUILLON_DEV_ROW(5101, PS, RO, P "media", media)
// Expands to three rows joined by commas, with none after the last, so the use in a table adds its
// own. P must be the same as in the table's head, since both start from the same node. 552 has no
// path at all and is read-only.
#define QUILLON_DEVICE_REMOVABLE(P)                                                                \
  QUILLON_DEV_ROW(550, PB, 0, P "media/removable/startConnected", NULL),                           \
      QUILLON_DEV_ROW(551, PB, 0, P "media/removable/allowGuestConnectionControl", NULL),          \
      QUILLON_ROW(552, PB, QUILLON_STORAGE_OP, RO, NULL, NULL, NULL, 0, FALSE, NULL, NULL)
// Joined to the literal that follows at compile time: QUILLON_UP2 "name" becomes "../../name". The
// argument must therefore be a string literal, not a variable.
#define QUILLON_UP2 "../../"
// For devices whose node lies two levels deeper, below a subclass: disk, CD-ROM and generic SCSI.
#define QUILLON_UP4 "../../../../"

// The only device table whose name row is not read-only, hence the 0 where the others pass RO. The
// row of id 1000 lies on the device's own node, while 504 is two levels up.
static const QuillonPropertyDesc quillonScsiControllerTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP2, 0, "fixed"),
    QUILLON_DEV_ROW(504, PI, 0, "../../slotNum", NULL),
    QUILLON_DEV_ROW(1000, PI, 0, "ix", NULL),
    QUILLON_DEV_ROW(1101, PS, 0, "virtualDev", NULL),
    QUILLON_DEV_ROW(1100, PS, 0, "sharedBus", NULL),
    QUILLON_END_ROW,
};

// Climbs two different distances: the head rows go up four levels to the element, while 504 and
// 505 go up two, to the node in between. 506 has only a label, since it is not kept at a path.
// Here 504 is "ix", not the "slotNum" of the slot devices.
static const QuillonPropertyDesc quillonDiskTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP4, RO, "fixed"),
    QUILLON_DEV_ROW(504, PI, 0, "../../ix", NULL),
    QUILLON_DEV_ROW(505, PI, 0, "../../ctlrIx", NULL),
    QUILLON_OP_ROW(506, PI, "AdapterType"),
    QUILLON_DEV_ROW(1201, PB, 0, "writethru", NULL),
    QUILLON_END_ROW,
};

// Differs from the disk in its "removable" media default and the three extra rows, and has no
// writethru.
static const QuillonPropertyDesc quillonCdromTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP4, RO, "removable"),
    QUILLON_DEVICE_REMOVABLE(QUILLON_UP4),
    QUILLON_DEV_ROW(504, PI, 0, "../../ix", NULL),
    QUILLON_DEV_ROW(505, PI, 0, "../../ctlrIx", NULL),
    QUILLON_OP_ROW(506, PI, "AdapterType"),
    QUILLON_END_ROW,
};

// Has the same rows as the CD-ROM table but is an array of its own, so a row can be added for one
// kind without touching the other.
static const QuillonPropertyDesc quillonScsiGenericTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP4, RO, "removable"),
    QUILLON_DEVICE_REMOVABLE(QUILLON_UP4),
    QUILLON_DEV_ROW(504, PI, 0, "../../ix", NULL),
    QUILLON_DEV_ROW(505, PI, 0, "../../ctlrIx", NULL),
    QUILLON_OP_ROW(506, PI, "AdapterType"),
    QUILLON_END_ROW,
};

// Floppy, parallel port and the sound cards: the removable rows and a slot.
#define QUILLON_SLOT_DEVICE_TABLE(name)                                                            \
  static const QuillonPropertyDesc name[] = {                                                      \
      QUILLON_DEVICE_HEAD(QUILLON_UP2, RO, "removable"),                                           \
      QUILLON_DEVICE_REMOVABLE(QUILLON_UP2),                                                       \
      QUILLON_DEV_ROW(504, PI, 0, "../../slotNum", NULL),                                          \
      QUILLON_END_ROW,                                                                             \
  }

// The macro leaves off the closing semicolon, which each use supplies. The five tables have equal
// rows, so a change in the macro reaches all of them; a row meant for one kind needs a table
// written out, as for the serial port.
QUILLON_SLOT_DEVICE_TABLE(quillonFloppyTable);
QUILLON_SLOT_DEVICE_TABLE(quillonParallelPortTable);
QUILLON_SLOT_DEVICE_TABLE(quillonSoundTable);
QUILLON_SLOT_DEVICE_TABLE(quillonSoundEs1371Table);
QUILLON_SLOT_DEVICE_TABLE(quillonSoundSb16Table);

// The slot device rows plus the card's own. Only addressType has a default, "generated"; the
// address itself has none.
static const QuillonPropertyDesc quillonNicTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP2, RO, "removable"),
    QUILLON_DEVICE_REMOVABLE(QUILLON_UP2),
    QUILLON_DEV_ROW(504, PI, 0, "../../slotNum", NULL),
    QUILLON_DEV_ROW(2000, PS, 0, "emulation", NULL),
    QUILLON_DEV_ROW(2002, PS, 0, "addressType", "generated"),
    QUILLON_DEV_ROW(2001, PS, 0, "address", NULL),
    QUILLON_END_ROW,
};

// The slot device rows with 5100 added on the device's own node.
static const QuillonPropertyDesc quillonSerialPortTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP2, RO, "removable"),
    QUILLON_DEVICE_REMOVABLE(QUILLON_UP2),
    QUILLON_DEV_ROW(504, PI, 0, "../../slotNum", NULL),
    QUILLON_DEV_ROW(5100, PB, 0, "yieldCpuOnPoll", NULL),
    QUILLON_END_ROW,
};

// Has no row 504, unlike the other device tables, and a "fixed" media default without the
// removable rows.
static const QuillonPropertyDesc quillonUsbControllerTable[] = {
    QUILLON_DEVICE_HEAD(QUILLON_UP2, RO, "fixed"),
    QUILLON_DEV_ROW(1200, PB, 0, "autoconnectDevices", NULL),
    QUILLON_END_ROW,
};

// Comes before the backing tables in the table list, so its rows win for the ids it shares with
// them. 15000 is a string in both, but 18007 is an int64 here and an int in the disk's file
// backing; a search by id alone therefore gives int64.
static const QuillonPropertyDesc quillonHostDiskTable[] = {
    QUILLON_OP_ROW(15000, PS, "DiskPath"),
    QUILLON_OP_ROW(18009, PS, "DiskDevicePath"),
    QUILLON_OP_ROW(18005, PI, "DiskType"),
    QUILLON_OP_ROW(18006, PI, "DiskAdapterType"),
    QUILLON_OP_ROW(18008, PI, "DiskHWVersion"),
    QUILLON_OP_ROW(18007, PL, "Capacity"),
    QUILLON_END_ROW,
};

// 66004 is the only int64, so a caller must pass an int64 there and not an int32. Rows stand in no
// numeric order, which the search does not need.
static const QuillonPropertyDesc quillonSnapshotTable[] = {
    QUILLON_OP_ROW(66000, PS, "displayName"), QUILLON_OP_ROW(66001, PS, "description"),
    QUILLON_OP_ROW(66002, PI, "snapshotUid"), QUILLON_OP_ROW(66005, PI, NULL),
    QUILLON_OP_ROW(66003, PI, NULL),          QUILLON_OP_ROW(66004, PL, NULL),
    QUILLON_OP_ROW(66006, PB, NULL),          QUILLON_END_ROW,
};

// --- Backings: paths below the device's own node -----------------------------------

#define QUILLON_MAPPED_ROW(id, path, defString, writeMap, readMap)                                 \
  QUILLON_ROW(id, PS, QUILLON_STORAGE_VMDB, 0, path, NULL, defString, 0, FALSE, writeMap, readMap)
// Makes a whole table around id 15001. Only the path differs from one kind of device to the next,
// so clients use one id for all of them.
#define QUILLON_HOSTDEV_TABLE(name, path)                                                          \
  static const QuillonPropertyDesc name[] = {                                                      \
      QUILLON_DEV_ROW(15001, PS, 0, path, NULL),                                                   \
      QUILLON_END_ROW,                                                                             \
  }
// The same pattern for id 15000, the path of a file.
#define QUILLON_FILEPATH_TABLE(name, path)                                                         \
  static const QuillonPropertyDesc name[] = {                                                      \
      QUILLON_DEV_ROW(15000, PS, 0, path, NULL),                                                   \
      QUILLON_END_ROW,                                                                             \
  }

// The client's word "brennnet" is "monitor_dev" in the configuration.
#define QUILLON_HOSTIF_WRITE_MAP "[brennnet=monitor_dev][BRENNNET=monitor_dev]"
// Not an exact inverse of the write map: brennnet and BRENNNET both become monitor_dev, which maps
// back to lower-case brennnet. The spelling a client used is thus not kept.
#define QUILLON_HOSTIF_READ_MAP "[monitor_dev=brennnet][MONITOR_DEV=brennnet]"
// The configuration holds the pipe's end point in lower case, clients see it in
// upper case.
#define QUILLON_ENDPOINT_WRITE_MAP "[SERVER=server][CLIENT=client]"
// The exact reverse of the write map, so SERVER goes to server and back to SERVER.
#define QUILLON_ENDPOINT_READ_MAP "[server=SERVER][client=CLIENT]"

// From here on paths lead down from the device's node, without the "../" of the device tables.
// 1201 is in the disk's own table too, with the same type and path.
static const QuillonPropertyDesc quillonDiskDeviceBackingTable[] = {
    QUILLON_DEV_ROW(15000, PS, 0, "file", NULL),
    QUILLON_DEV_ROW(1203, PS, 0, "hostif/device/type", NULL),
    QUILLON_DEV_ROW(1202, PS, 0, "mode", NULL),
    QUILLON_DEV_ROW(1201, PB, 0, "writethru", NULL),
    QUILLON_END_ROW,
};

// 18007 is a read-only int here, but the table list reaches the host disk table first and finds an
// int64. Code that needs this path or type has to go through the backing table.
static const QuillonPropertyDesc quillonDiskFileBackingTable[] = {
    QUILLON_DEV_ROW(15000, PS, 0, "file", NULL),
    QUILLON_DEV_ROW(1202, PS, 0, "mode", NULL),
    QUILLON_DEV_ROW(1201, PB, 0, "writethru", NULL),
    QUILLON_DEV_ROW(18007, PI, RO, "hostif/file/size", NULL),
    QUILLON_DEV_ROW(15004, PB, 0, "hostif/file/mono", NULL),
    QUILLON_DEV_ROW(15005, PB, 0, "hostif/file/flat", NULL),
    QUILLON_END_ROW,
};

// Three rows below "hostif/device", of which the floppy's device backing has only the first.
static const QuillonPropertyDesc quillonCdromDeviceBackingTable[] = {
    QUILLON_DEV_ROW(15001, PS, 0, "hostif/device/hostdev", NULL),
    QUILLON_DEV_ROW(16000, PB, 0, "hostif/device/raw", NULL),
    QUILLON_DEV_ROW(16001, PB, 0, "hostif/device/exclusive", NULL),
    QUILLON_END_ROW,
};

// Equal to the device backing's rows for now, yet separate, because each pair of kind and backing
// is looked up on its own.
static const QuillonPropertyDesc quillonCdromRemoteBackingTable[] = {
    QUILLON_DEV_ROW(15001, PS, 0, "hostif/device/hostdev", NULL),
    QUILLON_DEV_ROW(16000, PB, 0, "hostif/device/raw", NULL),
    QUILLON_DEV_ROW(16001, PB, 0, "hostif/device/exclusive", NULL),
    QUILLON_END_ROW,
};

// Images of CD-ROM and floppy are kept under "hostif/image", while files of the serial and
// parallel ports are under "hostif/file".
QUILLON_FILEPATH_TABLE(quillonCdromFileBackingTable, "hostif/image/filePath");
// This path lacks the "hostif/device" of the other kinds: the host device sits directly on the
// generic SCSI node.
QUILLON_HOSTDEV_TABLE(quillonScsiGenericDeviceBackingTable, "hostdev");
QUILLON_HOSTDEV_TABLE(quillonFloppyDeviceBackingTable, "hostif/device/hostdev");
QUILLON_HOSTDEV_TABLE(quillonFloppyRemoteBackingTable, "hostif/device/hostdev");
QUILLON_FILEPATH_TABLE(quillonFloppyFileBackingTable, "hostif/image/filePath");

// 18001 is read-only; the network name is the value a client can set.
static const QuillonPropertyDesc quillonNicSwitchBackingTable[] = {
    QUILLON_DEV_ROW(18000, PS, 0, "networkName", NULL),
    QUILLON_DEV_ROW(18001, PI, RO, "portID", NULL),
    QUILLON_END_ROW,
};

// One path is the parent of the other: 18002 is the value at "hostif" itself, 18003 one further
// down. Both use the same pair of maps.
static const QuillonPropertyDesc quillonNicLegacySwitchBackingTable[] = {
    QUILLON_MAPPED_ROW(18002, "hostif", NULL, QUILLON_HOSTIF_WRITE_MAP, QUILLON_HOSTIF_READ_MAP),
    QUILLON_MAPPED_ROW(18003, "hostif/custom/brix", NULL, QUILLON_HOSTIF_WRITE_MAP,
                       QUILLON_HOSTIF_READ_MAP),
    QUILLON_END_ROW,
};

QUILLON_HOSTDEV_TABLE(quillonSerialDeviceBackingTable, "hostif/device/hostdev");
QUILLON_FILEPATH_TABLE(quillonSerialFileBackingTable, "hostif/file/filePath");

// The pipe's path has its own id, 15002, and not the 15000 of files. The default end point
// "server" is in the configuration's lower-case spelling, which the read map shows to clients as
// SERVER.
static const QuillonPropertyDesc quillonSerialPipeBackingTable[] = {
    QUILLON_DEV_ROW(15002, PS, 0, "hostif/pipe/filePath", NULL),
    QUILLON_MAPPED_ROW(17000, "hostif/pipe/endPoint", "server", QUILLON_ENDPOINT_WRITE_MAP,
                       QUILLON_ENDPOINT_READ_MAP),
    QUILLON_DEV_ROW(17001, PB, 0, "hostif/pipe/tryNoRxLoss", NULL),
    QUILLON_END_ROW,
};

QUILLON_HOSTDEV_TABLE(quillonParallelDeviceBackingTable, "hostif/device/hostdev");
QUILLON_FILEPATH_TABLE(quillonParallelFileBackingTable, "hostif/file/filePath");
// The path contains the name of the emulated card, so the two sound cards cannot share a table.
// Plain QUILLON_HANDLETYPE_SOUND has no backing table.
QUILLON_HOSTDEV_TABLE(quillonEs1371DeviceBackingTable, "emulation/es1371/hostdev");
QUILLON_HOSTDEV_TABLE(quillonSb16DeviceBackingTable, "emulation/sb16/hostdev");

// Rows for values that live only in a property list, so storage and path are empty. 60030 and
// 60031 repeat ids of the VM table, which is searched earlier; their type is string in both, so a
// list reads them alike. This table also has to stay in the table list, or the ids 64000 to 64009
// would have no type there.
static const QuillonPropertyDesc quillonResultTable[] = {
    QUILLON_NONE_ROW(64006, PB),
    QUILLON_NONE_ROW(64000, PS),
    QUILLON_NONE_ROW(64007, PS),
    QUILLON_NONE_ROW(64001, PS),
    QUILLON_NONE_ROW(64002, PS),
    QUILLON_NONE_ROW(64009, PS),
    QUILLON_NONE_ROW(64008, PS),
    QUILLON_NONE_ROW(64003, PI),
    QUILLON_NONE_ROW(64004, PI),
    QUILLON_NONE_ROW(64005, PI),
    QUILLON_NONE_ROW(60030, PS),
    QUILLON_NONE_ROW(60031, PS),
    QUILLON_END_ROW,
};

// --- Lookups -----------------------------------------------------------------------

static const struct {
  // Compared with the handle type asked for. Property lists are not among the entries: their ids
  // belong to many kinds of object and are found through the table list.
  int32 type;
  const QuillonPropertyDesc *table;
} quillonTypeTables[] = {
    {QUILLON_HANDLETYPE_CLIENT_METADATA, quillonClientMetadataTable},
    {QUILLON_HANDLETYPE_VM, quillonVMTable},
    {QUILLON_HANDLETYPE_VMTEAM, quillonVMTeamTable},
    {QUILLON_HANDLETYPE_LAN_SEGMENT, quillonLanSegmentTable},
    {QUILLON_HANDLETYPE_SCRIPT, quillonScriptTable},
    {QUILLON_HANDLETYPE_JOB, quillonJobTable},
    {QUILLON_HANDLETYPE_BATCH, quillonBatchTable},
    {QUILLON_HANDLETYPE_SNAPSHOT, quillonSnapshotTable},
    {QUILLON_HANDLETYPE_HOST_DISK, quillonHostDiskTable},
    {QUILLON_HANDLETYPE_SCSI_CONTROLLER, quillonScsiControllerTable},
    {QUILLON_HANDLETYPE_USB_CONTROLLER, quillonUsbControllerTable},
    {QUILLON_HANDLETYPE_DISK, quillonDiskTable},
    {QUILLON_HANDLETYPE_CDROM, quillonCdromTable},
    {QUILLON_HANDLETYPE_FLOPPY, quillonFloppyTable},
    {QUILLON_HANDLETYPE_SCSI_GENERIC, quillonScsiGenericTable},
    {QUILLON_HANDLETYPE_NIC, quillonNicTable},
    {QUILLON_HANDLETYPE_SERIAL_PORT, quillonSerialPortTable},
    {QUILLON_HANDLETYPE_PARALLEL_PORT, quillonParallelPortTable},
    {QUILLON_HANDLETYPE_SOUND, quillonSoundTable},
    {QUILLON_HANDLETYPE_SOUND_ES1371, quillonSoundEs1371Table},
    {QUILLON_HANDLETYPE_SOUND_SB16, quillonSoundSb16Table},
};

// The backing tables, in the order the table list takes them.
static const struct {
  // The kind of device and the backing type count only as a pair: a file backing leads to five
  // different tables, depending on whether it belongs to a disk, CD-ROM, floppy, serial or
  // parallel port.
  int32 kind;
  int32 backing;
  const QuillonPropertyDesc *table;
} quillonBackingTables[] = {
    {QUILLON_HANDLETYPE_DISK, QUILLON_HANDLETYPE_VD_DEVICE_BACKING, quillonDiskDeviceBackingTable},
    {QUILLON_HANDLETYPE_DISK, QUILLON_HANDLETYPE_VD_FILE_BACKING, quillonDiskFileBackingTable},
    {QUILLON_HANDLETYPE_CDROM, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonCdromDeviceBackingTable},
    {QUILLON_HANDLETYPE_CDROM, QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING,
     quillonCdromRemoteBackingTable},
    {QUILLON_HANDLETYPE_CDROM, QUILLON_HANDLETYPE_VD_FILE_BACKING, quillonCdromFileBackingTable},
    {QUILLON_HANDLETYPE_SCSI_GENERIC, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonScsiGenericDeviceBackingTable},
    {QUILLON_HANDLETYPE_FLOPPY, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonFloppyDeviceBackingTable},
    {QUILLON_HANDLETYPE_FLOPPY, QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING,
     quillonFloppyRemoteBackingTable},
    {QUILLON_HANDLETYPE_FLOPPY, QUILLON_HANDLETYPE_VD_FILE_BACKING, quillonFloppyFileBackingTable},
    {QUILLON_HANDLETYPE_NIC, QUILLON_HANDLETYPE_VD_SWITCH_BACKING, quillonNicSwitchBackingTable},
    {QUILLON_HANDLETYPE_NIC, QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING,
     quillonNicLegacySwitchBackingTable},
    {QUILLON_HANDLETYPE_SERIAL_PORT, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonSerialDeviceBackingTable},
    {QUILLON_HANDLETYPE_SERIAL_PORT, QUILLON_HANDLETYPE_VD_FILE_BACKING,
     quillonSerialFileBackingTable},
    {QUILLON_HANDLETYPE_SERIAL_PORT, QUILLON_HANDLETYPE_VD_PIPE_BACKING,
     quillonSerialPipeBackingTable},
    {QUILLON_HANDLETYPE_PARALLEL_PORT, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonParallelDeviceBackingTable},
    {QUILLON_HANDLETYPE_PARALLEL_PORT, QUILLON_HANDLETYPE_VD_FILE_BACKING,
     quillonParallelFileBackingTable},
    {QUILLON_HANDLETYPE_SOUND_ES1371, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonEs1371DeviceBackingTable},
    {QUILLON_HANDLETYPE_SOUND_SB16, QUILLON_HANDLETYPE_VD_DEVICE_BACKING,
     quillonSb16DeviceBackingTable},
};

// Stops the build when an entry is added or dropped without changing the number. It does not cover
// the table list, where a new table needs an entry too before its ids can be found by id alone.
static_assert(sizeof quillonBackingTables / sizeof quillonBackingTables[0] == 18,
              "eighteen backing tables");

// The table list: an id in several tables takes the row of the first.
static const QuillonPropertyDesc *const quillonTableList[] = {
    quillonVMTeamTable,
    quillonJobTable,
    quillonBatchTable,
    quillonScriptTable,
    quillonVMTable,
    quillonLanSegmentTable,
    quillonClientMetadataTable,
    quillonScsiControllerTable,
    quillonDiskTable,
    quillonCdromTable,
    quillonFloppyTable,
    quillonNicTable,
    quillonSerialPortTable,
    quillonParallelPortTable,
    quillonSoundTable,
    quillonSoundEs1371Table,
    quillonSoundSb16Table,
    quillonUsbControllerTable,
    quillonScsiGenericTable,
    quillonHostDiskTable,
    quillonSnapshotTable,
    quillonDiskDeviceBackingTable,
    quillonDiskFileBackingTable,
    quillonCdromDeviceBackingTable,
    quillonCdromRemoteBackingTable,
    quillonCdromFileBackingTable,
    quillonScsiGenericDeviceBackingTable,
    quillonFloppyDeviceBackingTable,
    quillonFloppyRemoteBackingTable,
    quillonFloppyFileBackingTable,
    quillonNicSwitchBackingTable,
    quillonNicLegacySwitchBackingTable,
    quillonSerialDeviceBackingTable,
    quillonSerialFileBackingTable,
    quillonSerialPipeBackingTable,
    quillonParallelDeviceBackingTable,
    quillonParallelFileBackingTable,
    quillonEs1371DeviceBackingTable,
    quillonSb16DeviceBackingTable,
    quillonResultTable,
};

// Gives the start of a table that ends with the row of id 0, or NULL for a type without entry,
// which callers must check before reading rows. Backing types are not found here, as they need the
// device kind as well.
const QuillonPropertyDesc *QuillonProperty_GetTypeTable(int32 type) {
  for (const auto &t : quillonTypeTables) {
    if (t.type == type) {
      return t.table;
    }
  }
  return NULL;
}

// NULL for a pair that is not listed, for instance a disk with a switch backing, or for devices
// without backings such as the controllers.
const QuillonPropertyDesc *QuillonProperty_GetBackingTable(int32 kind, int32 backingType) {
  for (const auto &t : quillonBackingTables) {
    if (t.kind == kind && t.backing == backingType) {
      return t.table;
    }
  }
  return NULL;
}

// Rows found this way are dependable for the value type, less so for the path. 504 gives the SCSI
// controller's row with "../../slotNum", though a disk keeps the value at "../../ix". With a known
// object, take its type or backing table instead. 18007 is the id whose type depends on the table:
// the answer here is int64.
const QuillonPropertyDesc *QuillonProperty_FindInTableList(int32 id) {
  // The list's order decides between tables that share an id, so moving an entry can change the
  // row, and with 18007 even the type, that a property list works with.
  for (const QuillonPropertyDesc *table : quillonTableList) {
    // Ends at the row of id 0 before comparing it, so a search for 0 finds nothing and gives NULL.
    for (const QuillonPropertyDesc *row = table; row->id != 0; row++) {
      if (row->id == id) {
        return row;
      }
    }
  }
  return NULL;
}
