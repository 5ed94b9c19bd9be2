// The HAL device back end: HAL 0.5 or, failing that, HAL 0.4, reached only
// through tables of the entry points the back end resolved (dlopen of the
// libraries' own names, or a table installed in their place). Devices are
// classified into the five kinds, kept one list per kind with each identifier
// at most once, and every change is handed to the registered hot-plug tables.
#include "lib/hostdeviceinfo/hostDeviceHal.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>
#include <strings.h>

#include "lib/hostdeviceinfo/hostDeviceHalInt.h"
#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// Which HAL generation answered. The value stays HAL_NONE until HostDeviceHal_Start succeeds, so
// HostDeviceHal_ServesKind still answers FALSE to a hot-plug listener called during the first
// enumeration.
enum HostDeviceHalVersion { HAL_NONE, HAL_05, HAL_04 };

static HostDeviceHalVersion hostDeviceHalVersion = HAL_NONE;
// The lists own their records. Both HAL versions fill the same five through
// HostDeviceHalAddDevice, so one version's attempt must be undone before the other starts.
static HostDeviceInfo *hostDeviceHalLists[5]; // by kind - 400, newest first

// When set, this table is used as it is and no 0.5 library is opened. HostDeviceHalInt_Reset
// leaves it in place, so it also serves the next start.
static const HostDeviceHal05Api *hostDeviceHal05Installed = NULL;
static HostDeviceHal05Api hostDeviceHal05Loaded;
// Points at the installed or the loaded table, and stays NULL when the 0.5 libraries cannot be
// loaded. After a later failure it is still set while the context and connection are NULL, which
// is why teardown tests each of them as well.
static const HostDeviceHal05Api *hal05 = NULL;
static LibHalContext *hal05Ctx = NULL;
static DBusConnection *hal05Conn = NULL;

void HostDeviceHalInt_Set05Api(const HostDeviceHal05Api *api) {
  hostDeviceHal05Installed = api;
}

// Shuts the context down before closing the connection it was given. The lists are then freed
// without a removal notice to the hot-plug listeners.
void HostDeviceHalInt_Reset(void) {
  if (hal05 != NULL && hal05Ctx != NULL) {
    HalDBusError error;
    hal05->dbus_error_init(&error);
    hal05->libhal_ctx_shutdown(hal05Ctx, &error);
    hal05->dbus_error_free(&error);
    hal05->libhal_ctx_free(hal05Ctx);
  }
  if (hal05 != NULL && hal05Conn != NULL) {
    hal05->dbus_connection_close(hal05Conn);
    hal05->dbus_connection_unref(hal05Conn);
  }
  for (HostDeviceInfo *&list : hostDeviceHalLists) {
    HostDeviceInfo_FreeList(list);
    list = NULL;
  }
  hostDeviceHalVersion = HAL_NONE;
  hal05 = NULL;
  hal05Ctx = NULL;
  hal05Conn = NULL;
}

// Maps a kind to its list, so 400 (CD-ROM) gives slot 0 and 402 gives slot 2. A kind outside the
// range reaches NOT_IMPLEMENTED before it can be used as an index.
static int HostDeviceHalIndex(int kind) {
  if (kind < HOSTDEVICE_KIND_CDROM || kind > HOSTDEVICE_KIND_SERIAL) {
    NOT_IMPLEMENTED();
  }
  return kind - HOSTDEVICE_KIND_CDROM;
}

// Hands out the live list, not a copy: the next add, removal or reset changes or frees what the
// pointer refers to. An empty kind gives NULL.
const HostDeviceInfo *HostDeviceHalInt_List(int kind) {
  return hostDeviceHalLists[HostDeviceHalIndex(kind)];
}

// The ranges rely on the numeric order of the kind constants. Serial lies above both upper bounds,
// so the answer for it is FALSE even though the 0.5 path does list serial devices.
Bool HostDeviceHal_ServesKind(int kind) {
  switch (hostDeviceHalVersion) {
  case HAL_05:
    return kind >= HOSTDEVICE_KIND_CDROM && kind <= HOSTDEVICE_KIND_FLOPPY;
  case HAL_04:
    return kind >= HOSTDEVICE_KIND_CDROM && kind <= HOSTDEVICE_KIND_GENERIC_SCSI;
  default:
    return FALSE;
  }
}

HostDeviceInfo *HostDeviceHal_CopyList(int kind) {
  return HostDeviceInfo_CopyList(hostDeviceHalLists[HostDeviceHalIndex(kind)]);
}

/*
 * The lists.
 */

static void HostDeviceHalAddDevice(int kind, const char *node, const char *udi, Bool isSCSI) {
  HostDeviceInfo **list = &hostDeviceHalLists[HostDeviceHalIndex(kind)];
  // A device can be reported twice, by the enumeration and again by a hot-plug callback. The
  // second report is dropped without a notice. The match ignores case and looks only at the
  // identifier within this kind, so two devices may share a node.
  for (HostDeviceInfo *i = *list; i != NULL; i = i->next) {
    if (strcasecmp(i->halUdi, udi) == 0) {
      return;
    }
  }
  *list = HostDeviceInfo_New(node, *list);
  (*list)->halUdi = Util_SafeStrdup(udi);
  (*list)->isSCSI = isSCSI;
  // Notify last, when the record is complete and already linked, so a listener sees the list with
  // the new device in it.
  HostDeviceInfoInt_Notify(kind, TRUE, *list);
}

// A removal brings only the identifier, so every kind is searched until the first match. An
// identifier that was never listed, such as that of a device no rule classified, changes nothing
// and sends no notice.
static void HostDeviceHalRemoveDevice(const char *udi) {
  static const int order[] = {HOSTDEVICE_KIND_CDROM, HOSTDEVICE_KIND_FLOPPY,
                              HOSTDEVICE_KIND_HARD_DISK, HOSTDEVICE_KIND_GENERIC_SCSI,
                              HOSTDEVICE_KIND_SERIAL};
  for (int kind : order) {
    // Walking the address of each link lets the head and a middle record be unlinked by the same
    // assignment.
    for (HostDeviceInfo **i = &hostDeviceHalLists[HostDeviceHalIndex(kind)]; *i != NULL;
         i = &(*i)->next) {
      if (strcasecmp((*i)->halUdi, udi) == 0) {
        HostDeviceInfo *gone = *i;
        *i = gone->next;
        // Cut the record off from its successors: HostDeviceInfo_FreeList would otherwise free the
        // rest of the live list along with it.
        gone->next = NULL;
        // Listeners are told after the unlinking but before the free, so they can still read the
        // record while the list no longer holds it.
        HostDeviceInfoInt_Notify(kind, FALSE, gone);
        HostDeviceInfo_FreeList(gone);
        return;
      }
    }
  }
}

/*
 * HAL 0.5.
 */

// Logs the failure of a D-Bus call and clears the error; TRUE when there was one.
static Bool HostDeviceHal05Failed(HalDBusError *error, const char *what) {
  if (!hal05->dbus_error_is_set(error)) {
    return FALSE;
  }
  // The caller's text is the format string, so each one passed in must hold exactly one %s for the
  // D-Bus message.
  Log(what, error->message);
  return TRUE;
}

// The property's text, or NULL when the device lacks it; *failed on a D-Bus failure.
static char *HostDeviceHal05Property(const char *udi, const char *key, const char *existsLine,
                                     const char *getLine, HalDBusError *error, Bool *failed) {
  // Asking for existence first keeps an absent property apart from a failed call: absence returns
  // NULL and leaves *failed alone. *failed is only ever raised here, never lowered, so a caller
  // can pass one flag through several reads and test it once.
  uint32 exists = hal05->libhal_device_property_exists(hal05Ctx, udi, key, error);
  if (HostDeviceHal05Failed(error, existsLine)) {
    *failed = TRUE;
    return NULL;
  }
  if (!exists) {
    return NULL;
  }
  char *value = hal05->libhal_device_get_property_string(hal05Ctx, udi, key, error);
  if (HostDeviceHal05Failed(error, getLine)) {
    *failed = TRUE;
    // Free a value that came along with an error, so that a caller owns a string only when the
    // return is not NULL.
    if (value != NULL) {
      hal05->libhal_free_string(value);
    }
    return NULL;
  }
  // The caller releases the string with libhal_free_string.
  return value;
}

// The bus is a property of the parent device, so this goes from the drive to info.parent and reads
// info.bus there. With a parent on "ide" it answers TRUE for "ide" and FALSE for "scsi". A missing
// property or a D-Bus failure also gives FALSE; the failed flag is not passed on.
static Bool HostDeviceHal05CheckParentBus(const char *udi, const char *bus) {
  HalDBusError error;
  hal05->dbus_error_init(&error);
  Bool failed = FALSE;
  Bool match = FALSE;
  char *parent = HostDeviceHal05Property(
      udi, "info.parent", "HAL05CheckParentBus: Error checking for 'info.parent' property: %s.\n",
      "HAL05CheckParentBus: Error getting 'info.parent' property: %s.\n", &error, &failed);
  if (parent != NULL) {
    char *parentBus = HostDeviceHal05Property(
        parent, "info.bus", "HAL05CheckParentBus: Error checking for 'info.bus' property: %s.\n",
        "HAL05CheckParentBus: Error getting 'info.bus' property: %s.\n", &error, &failed);
    if (parentBus != NULL) {
      match = strcasecmp(parentBus, bus) == 0;
      hal05->libhal_free_string(parentBus);
    }
    hal05->libhal_free_string(parent);
  }
  hal05->dbus_error_free(&error);
  return match;
}

// A CD-ROM or disk on the IDE or SCSI bus; anything else is logged and left out.
static void HostDeviceHalAddDrive(int kind, const char *what, const char *node, const char *udi,
                                  Bool (*parentBus)(const char *udi, const char *bus)) {
  // The bus is looked up afresh for each name tried. A parent bus of "usb", or one that could not
  // be read, matches neither name, so the drive is logged and never listed.
  Bool isSCSI;
  if (parentBus(udi, "ide")) {
    isSCSI = FALSE;
  } else if (parentBus(udi, "scsi")) {
    isSCSI = TRUE;
  } else {
    Log("Unable to classify bus of %s: %s.\n", what, node);
    return;
  }
  HostDeviceHalAddDevice(kind, node, udi, isSCSI);
}

// Shared by both HAL versions, each passing its own parent-bus lookup. Drive types other than
// these three are ignored without a log line.
static void HostDeviceHalClassifyDrive(const char *driveType, const char *node, const char *udi,
                                       Bool (*parentBus)(const char *udi, const char *bus)) {
  // A drive without a block device node has nothing to open, so it is left out.
  if (node == NULL) {
    return;
  }
  if (strcasecmp(driveType, "cdrom") == 0) {
    HostDeviceHalAddDrive(HOSTDEVICE_KIND_CDROM, "cdrom", node, udi, parentBus);
  } else if (strcasecmp(driveType, "disk") == 0) {
    HostDeviceHalAddDrive(HOSTDEVICE_KIND_HARD_DISK, "disk", node, udi, parentBus);
  } else if (strcasecmp(driveType, "floppy") == 0) {
    // Floppies skip the bus test, so one on any bus is listed, with isSCSI FALSE.
    HostDeviceHalAddDevice(HOSTDEVICE_KIND_FLOPPY, node, udi, FALSE);
  }
}

// Serves both as the hot-plug callback and as the per-device step of the enumeration, so both
// apply the same rules. storage.drive_type decides first; serial.device is asked for only when the
// drive type is absent and no call failed.
static void HostDeviceHal05DeviceAdded(LibHalContext *, const char *udi) {
  HalDBusError error;
  hal05->dbus_error_init(&error);
  Bool failed = FALSE;
  char *driveType = HostDeviceHal05Property(
      udi, "storage.drive_type",
      "HAL05DeviceAdded: Error checking for 'storage.drive_type' property: %s.\n",
      "HAL05DeviceAdded: Error getting 'storage.drive_type' property: %s.\n", &error, &failed);
  char *node = NULL;
  char *serial = NULL;
  if (driveType != NULL) {
    // Both the check and the read of the node count as getting it.
    const char *line = "HAL05DeviceAdded: Error getting 'block.device' property: %s.\n";
    node = HostDeviceHal05Property(udi, "block.device", line, line, &error, &failed);
  } else if (!failed) {
    serial = HostDeviceHal05Property(
        udi, "serial.device",
        "HAL05DeviceAdded: Error checking for 'serial.device' property: %s.\n",
        "HAL05DeviceAdded: Error getting 'serial.device' property: %s.\n", &error, &failed);
  }
  // One failed call drops the whole device, even if its drive type was read. The error is still
  // set at this point, so its message can be logged; it is released at the end.
  if (failed) {
    Log("HAL05DeviceAdded: DBus Error getting device information: %s\n", error.message);
  } else if (driveType != NULL) {
    HostDeviceHalClassifyDrive(driveType, node, udi, HostDeviceHal05CheckParentBus);
  } else if (serial != NULL) {
    HostDeviceHalAddDevice(HOSTDEVICE_KIND_SERIAL, serial, udi, TRUE);
  }
  // Any of the three may be NULL, depending on how far the lookup went. They are freed only after
  // the classification that uses them.
  for (char *s : {driveType, node, serial}) {
    if (s != NULL) {
      hal05->libhal_free_string(s);
    }
  }
  hal05->dbus_error_free(&error);
}

static void HostDeviceHal05DeviceRemoved(LibHalContext *, const char *udi) {
  HostDeviceHalRemoveDevice(udi);
}

// TRUE means the daemon answered, not that a device was listed: an empty array or one full of
// unclassified devices still counts as success. FALSE makes HostDeviceHal05Init undo everything.
static Bool HostDeviceHal05ClassifyAllDevices(HalDBusError *error) {
  int count = 0;
  char **udis = hal05->libhal_get_all_devices(hal05Ctx, &count, error);
  if (hal05->dbus_error_is_set(error)) {
    Log("HAL05ClassifyAllDevices: Cannot classify devices. DBus Error: %s.\n", error->message);
    if (udis != NULL) {
      hal05->libhal_free_string_array(udis);
    }
    return FALSE;
  }
  if (udis == NULL) {
    Log("HAL05ClassifyAllDevices: Problem classifying devices. No devices detected.\n");
    return FALSE;
  }
  // A NULL entry ends the walk early, in case the array is shorter than the count.
  for (int i = 0; i < count && udis[i] != NULL; i++) {
    HostDeviceHal05DeviceAdded(hal05Ctx, udis[i]);
  }
  hal05->libhal_free_string_array(udis);
  return TRUE;
}

// Resolves every name of the table from its library; FALSE at the first missing one.
struct HostDeviceHalSymbol {
  // The field order is the one HAL_SYM's braces use. The slot is the address of a function pointer
  // in an API table, written as void ** so that one loop can fill pointers of every signature.
  void *library;
  const char *name;
  void **slot;
};

// On failure the slots before the missing name are already filled and the later ones are
// untouched, so a table must not be used after a FALSE.
static Bool HostDeviceHalResolve(const HostDeviceHalSymbol *symbols, size_t count) {
  for (size_t i = 0; i < count; i++) {
    *symbols[i].slot = dlsym(symbols[i].library, symbols[i].name);
    if (*symbols[i].slot == NULL) {
      Log("HAL: Could not load %s.\n", symbols[i].name);
      return FALSE;
    }
  }
  return TRUE;
}

// The first of the names that opens, or NULL.
static void *HostDeviceHalOpenFirst(const char *const *names, size_t count, const char **opened) {
  // The order of the names is the order of preference, so callers list the newest library first.
  for (size_t i = 0; i < count; i++) {
    void *handle = dlopen(names[i], RTLD_LAZY);
    if (handle != NULL) {
      *opened = names[i];
      return handle;
    }
  }
  return NULL;
}

// The member's name is also the symbol looked up, so renaming a member of an API table changes
// what dlsym searches for.
#define HAL_SYM(lib, api, name)                                                                    \
  { lib, #name, (void **)&(api).name }

// Every entry in this table is required. On success the library handles are deliberately not
// closed, because the table points into the libraries.
static Bool HostDeviceHal05LoadHALLibraries(HostDeviceHal05Api *api) {
  void *hal = dlopen("libhal.so.1", RTLD_LAZY);
  if (hal == NULL) {
    Log("HAL05LoadHALLibraries: Could not dlopen libhal.so.1.\n");
    return FALSE;
  }
  Log("HAL05LoadHALLibraries: dlopened libhal.so.1.\n");
  static const char *const dbusNames[] = {"libdbus-1.so.3", "libdbus-1.so.2", "libdbus-1.so.1"};
  const char *opened = NULL;
  void *dbus = HostDeviceHalOpenFirst(dbusNames, 3, &opened);
  if (dbus == NULL) {
    dlclose(hal);
    Log("HAL05LoadHALLibraries: Could not dlopen libdbus-1.so.3 or libdbus-1.so.2 or "
        "libdbus-1.so.1.\n");
    return FALSE;
  }
  Log("HAL05LoadHalLibraries: dlopened %s.\n", opened);
  const HostDeviceHalSymbol symbols[] = {
      HAL_SYM(hal, *api, libhal_ctx_new),
      HAL_SYM(hal, *api, libhal_ctx_free),
      HAL_SYM(hal, *api, libhal_ctx_init),
      HAL_SYM(hal, *api, libhal_ctx_shutdown),
      HAL_SYM(hal, *api, libhal_ctx_set_dbus_connection),
      HAL_SYM(hal, *api, libhal_ctx_set_device_added),
      HAL_SYM(hal, *api, libhal_ctx_set_device_removed),
      HAL_SYM(hal, *api, libhal_ctx_set_cache),
      HAL_SYM(hal, *api, libhal_get_all_devices),
      HAL_SYM(hal, *api, libhal_device_property_exists),
      HAL_SYM(hal, *api, libhal_device_get_property_string),
      HAL_SYM(hal, *api, libhal_free_string_array),
      HAL_SYM(hal, *api, libhal_free_string),
      HAL_SYM(dbus, *api, dbus_connection_set_exit_on_disconnect),
      HAL_SYM(dbus, *api, dbus_bus_get),
      HAL_SYM(dbus, *api, dbus_connection_unref),
      HAL_SYM(dbus, *api, dbus_connection_close),
      HAL_SYM(dbus, *api, dbus_error_init),
      HAL_SYM(dbus, *api, dbus_error_free),
      HAL_SYM(dbus, *api, dbus_error_is_set),
  };
  return HostDeviceHalResolve(symbols, sizeof symbols / sizeof symbols[0]);
}

static Bool HostDeviceHal05LoadGlibLibrary(HostDeviceHal05Api *api) {
  static const char *const names[] = {"libdbus-glib-1.so.2", "libdbus-glib-1.so.1"};
  const char *opened = NULL;
  void *glib = HostDeviceHalOpenFirst(names, 2, &opened);
  if (glib == NULL) {
    Log("HAL05LoadGlibLibrary: Could not dlopen libdbus-glib-1.so.2 or libdbus-glib-1.so.1.\n");
    return FALSE;
  }
  Log("HAL05LoadGlibLibrary: dlopened %s.\n", opened);
  const HostDeviceHalSymbol symbols[] = {
      HAL_SYM(glib, *api, dbus_g_thread_init),
      HAL_SYM(glib, *api, dbus_connection_setup_with_g_main),
  };
  if (!HostDeviceHalResolve(symbols, 2)) {
    // Clear both entries so that a half-resolved pair is never left behind. HostDeviceHal05Init
    // then carries on without hot-plug notices.
    api->dbus_g_thread_init = NULL;
    api->dbus_connection_setup_with_g_main = NULL;
    return FALSE;
  }
  return TRUE;
}

// Chooses the table, connects to the system bus, creates the context and enumerates the devices.
// Any failure after loading falls through to the common teardown below and returns FALSE with the
// lists empty.
static Bool HostDeviceHal05Init(Bool hotPlug) {
  Bool notices = FALSE;
  if (hostDeviceHal05Installed != NULL) {
    hal05 = hostDeviceHal05Installed;
    // An installed table asks for no notices by leaving the main-loop entry NULL.
    notices = hotPlug && hal05->dbus_connection_setup_with_g_main != NULL;
  } else {
    memset(&hostDeviceHal05Loaded, 0, sizeof hostDeviceHal05Loaded);
    if (!HostDeviceHal05LoadHALLibraries(&hostDeviceHal05Loaded)) {
      // Here hal05 is still NULL, so a later reset makes no calls through the table.
      return FALSE;
    }
    hal05 = &hostDeviceHal05Loaded;
    // The GLib library only delivers hot-plug events. Without it the enumeration still runs and
    // the start can succeed.
    notices = hotPlug && HostDeviceHal05LoadGlibLibrary(&hostDeviceHal05Loaded);
  }
  if (notices) {
    // Thread support has to be set up before D-Bus is used, so this precedes dbus_bus_get.
    hal05->dbus_g_thread_init();
  }

  HalDBusError error;
  hal05->dbus_error_init(&error);
  hal05Conn = hal05->dbus_bus_get(HAL_DBUS_BUS_SYSTEM, &error);
  if (hal05->dbus_error_is_set(&error)) {
    Log("HAL05Init: Error getting DBus connection: %s.\n", error.message);
  } else {
    hal05Ctx = hal05->libhal_ctx_new();
    if (notices) {
      hal05->libhal_ctx_set_device_added(hal05Ctx, HostDeviceHal05DeviceAdded);
      hal05->libhal_ctx_set_device_removed(hal05Ctx, HostDeviceHal05DeviceRemoved);
      // libdbus exits the process by default when a connection from dbus_bus_get is lost; a
      // stopped bus daemon must not end this program.
      hal05->dbus_connection_set_exit_on_disconnect(hal05Conn, FALSE);
      // NULL selects GLib's default main context. The added and removed callbacks run only while
      // that loop runs.
      hal05->dbus_connection_setup_with_g_main(hal05Conn, NULL);
    }
    // Caching and the connection must be set before libhal_ctx_init. With the cache, the several
    // property reads per device need not each go to the daemon.
    hal05->libhal_ctx_set_cache(hal05Ctx, TRUE);
    hal05->libhal_ctx_set_dbus_connection(hal05Ctx, hal05Conn);
    if (!hal05->libhal_ctx_init(hal05Ctx, &error)) {
      Log("HAL05Init: HAL context initialization failed.\n");
    } else if (hal05->dbus_error_is_set(&error)) {
      Log("HAL05Init: Error initializing HAL conext: %s.\n", error.message);
    } else if (HostDeviceHal05ClassifyAllDevices(&error)) {
      Log("HAL05Init: HAL05 Initialized successfully.\n");
      hal05->dbus_error_free(&error);
      return TRUE;
    } else {
      Log("HAL05Init: HAL loaded succesfully, but not functioning, hald may not be running.\n");
    }
  }

  if (hal05Ctx != NULL) {
    // Release the earlier error first, since libdbus expects an unset error to be passed into a
    // call. The free after the teardown covers whatever the shutdown set, or the error from
    // dbus_bus_get when no context was made.
    hal05->dbus_error_free(&error);
    hal05->libhal_ctx_shutdown(hal05Ctx, &error);
    hal05->libhal_ctx_free(hal05Ctx);
    hal05Ctx = NULL;
  }
  if (hal05Conn != NULL) {
    hal05->dbus_connection_close(hal05Conn);
    hal05->dbus_connection_unref(hal05Conn);
    hal05Conn = NULL;
  }
  hal05->dbus_error_free(&error);
  // Empty the lists so that the 0.4 attempt does not start with records from this one.
  for (HostDeviceInfo *&list : hostDeviceHalLists) {
    HostDeviceInfo_FreeList(list);
    list = NULL;
  }
  return FALSE;
}

/*
 * HAL 0.4.
 */

struct HostDeviceHal04Functions {
  // This record is handed to hal_initialize as it is, so the order and signatures of the members
  // must match what the 0.4 library expects.
  void (*mainLoopIntegration)(LibHalContext *ctx, DBusConnection *conn);
  void (*deviceAdded)(LibHalContext *ctx, const char *udi);
  void (*deviceRemoved)(LibHalContext *ctx, const char *udi);
  void (*deviceNewCapability)(LibHalContext *ctx, const char *udi, const char *capability);
  void (*deviceLostCapability)(LibHalContext *ctx, const char *udi, const char *capability);
  void (*devicePropertyModified)(LibHalContext *ctx, const char *udi, const char *key,
                                 uint32 isRemoved, uint32 isAdded);
  void (*deviceCondition)(LibHalContext *ctx, const char *udi, const char *condition,
                          void *message);
};

struct HostDeviceHal04Api {
  // The 0.4 calls take no error argument: a failure shows only as a NULL or zero return, so this
  // path cannot tell a failed property read from an absent one.
  LibHalContext *(*hal_initialize)(const HostDeviceHal04Functions *functions, uint32 useCache);
  int (*hal_shutdown)(LibHalContext *ctx);
  char **(*hal_get_all_devices)(LibHalContext *ctx, int *count);
  uint32 (*hal_device_property_exists)(LibHalContext *ctx, const char *udi, const char *key);
  char *(*hal_device_get_property_string)(LibHalContext *ctx, const char *udi, const char *key);
  void (*hal_free_string_array)(char **array);
  void (*hal_free_string)(char *s);
  int (*hal_device_add_property_watch)(LibHalContext *ctx, const char *udi);
  int (*hal_device_remove_property_watch)(LibHalContext *ctx, const char *udi);
  void (*dbus_connection_set_exit_on_disconnect)(DBusConnection *conn, uint32 exit);
  void (*dbus_connection_unref)(DBusConnection *conn);
  void (*dbus_connection_disconnect)(DBusConnection *conn);
  void (*dbus_g_thread_init)(void);
  void (*dbus_connection_setup_with_g_main)(DBusConnection *conn, GMainContext *context);
};

static HostDeviceHal04Api hal04;
static LibHalContext *hal04Ctx = NULL;
// Set by the main-loop callback, so it stays NULL when the start runs without hot plug, and
// teardown then has no connection to drop.
static DBusConnection *hal04Conn = NULL;

static Bool HostDeviceHal04LoadHALLibraries(void) {
  void *hal = dlopen("libhal.so.0", RTLD_LAZY);
  if (hal == NULL) {
    Log("HAL04LoadHALLibraries: Could not dlopen libhal.so.0.\n");
    return FALSE;
  }
  Log("HAL04LoadHALLibraries: dlopened libhal.so.0.\n");
  void *dbus = dlopen("libdbus-1.so.0", RTLD_LAZY);
  if (dbus == NULL) {
    dlclose(hal);
    Log("HAL04LoadHALLibraries: Could not dlopen libdbus-1.so.0.\n");
    return FALSE;
  }
  Log("HAL04LoadHALLibraries: dlopened libdbus-1.so.0.\n");
  const HostDeviceHalSymbol symbols[] = {
      HAL_SYM(hal, hal04, hal_initialize),
      HAL_SYM(hal, hal04, hal_shutdown),
      HAL_SYM(hal, hal04, hal_get_all_devices),
      HAL_SYM(hal, hal04, hal_device_property_exists),
      HAL_SYM(hal, hal04, hal_device_get_property_string),
      HAL_SYM(hal, hal04, hal_free_string_array),
      HAL_SYM(hal, hal04, hal_free_string),
      HAL_SYM(hal, hal04, hal_device_add_property_watch),
      HAL_SYM(hal, hal04, hal_device_remove_property_watch),
      HAL_SYM(dbus, hal04, dbus_connection_set_exit_on_disconnect),
      HAL_SYM(dbus, hal04, dbus_connection_unref),
      HAL_SYM(dbus, hal04, dbus_connection_disconnect),
  };
  return HostDeviceHalResolve(symbols, sizeof symbols / sizeof symbols[0]);
}

// A failure may leave one pointer set, but the caller then passes no callback table, so neither
// pointer is used.
static Bool HostDeviceHal04LoadGlibLibrary(void) {
  void *glib = dlopen("libdbus-glib-1.so.0", RTLD_LAZY);
  if (glib == NULL) {
    Log("HAL04LoadGlibLibrary: Could not dlopen libdbus-glib-1.so.0.\n");
    return FALSE;
  }
  Log("HAL04LoadGlibLibrary: dlopened libdbus-glib-1.so.0.\n");
  const HostDeviceHalSymbol symbols[] = {
      HAL_SYM(glib, hal04, dbus_g_thread_init),
      HAL_SYM(glib, hal04, dbus_connection_setup_with_g_main),
  };
  return HostDeviceHalResolve(symbols, 2);
}

static char *HostDeviceHal04Property(const char *udi, const char *key) {
  return hal04.hal_device_property_exists(hal04Ctx, udi, key)
             ? hal04.hal_device_get_property_string(hal04Ctx, udi, key)
             : NULL;
}

static Bool HostDeviceHal04CheckParentBus(const char *udi, const char *bus) {
  Bool match = FALSE;
  char *parent = HostDeviceHal04Property(udi, "info.parent");
  if (parent != NULL) {
    char *parentBus = HostDeviceHal04Property(parent, "info.bus");
    if (parentBus != NULL) {
      match = strcasecmp(parentBus, bus) == 0;
      hal04.hal_free_string(parentBus);
    }
    hal04.hal_free_string(parent);
  }
  return match;
}

// The first property found decides: a drive type ends the search even if the drive is then left
// out, and only a device without one is tried as a generic SCSI node.
static void HostDeviceHal04DeviceAdded(LibHalContext *, const char *udi) {
  char *driveType = HostDeviceHal04Property(udi, "storage.drive_type");
  if (driveType != NULL) {
    char *node = HostDeviceHal04Property(udi, "block.device");
    HostDeviceHalClassifyDrive(driveType, node, udi, HostDeviceHal04CheckParentBus);
    if (node != NULL) {
      hal04.hal_free_string(node);
    }
    hal04.hal_free_string(driveType);
    return;
  }
  char *generic = HostDeviceHal04Property(udi, "scsi.generic_device");
  if (generic != NULL) {
    HostDeviceHalAddDevice(HOSTDEVICE_KIND_GENERIC_SCSI, generic, udi, TRUE);
    hal04.hal_free_string(generic);
    return;
  }
  char *bus = HostDeviceHal04Property(udi, "info.bus");
  if (bus != NULL) {
    // A SCSI device with neither property may gain its node later, so it is watched.
    // HostDeviceHal04PropertyModified then classifies it again.
    if (strcasecmp(bus, "scsi") == 0) {
      hal04.hal_device_add_property_watch(hal04Ctx, udi);
    }
    hal04.hal_free_string(bus);
  }
}

static void HostDeviceHal04DeviceRemoved(LibHalContext *, const char *udi) {
  HostDeviceHalRemoveDevice(udi);
}

// The library calls this with its connection when it was given the callback table. Keeping the
// connection is what lets a failed start disconnect it.
static void HostDeviceHal04MainLoopIntegration(LibHalContext *, DBusConnection *conn) {
  hal04Conn = conn;
  hal04.dbus_connection_set_exit_on_disconnect(conn, FALSE);
  hal04.dbus_connection_setup_with_g_main(conn, NULL);
}

static void HostDeviceHal04PropertyModified(LibHalContext *ctx, const char *udi, const char *,
                                            uint32, uint32 isAdded) {
  // Only a newly added property can make a device classifiable. For example, a watched device
  // gains scsi.generic_device, loses its watch and is listed as generic SCSI. The watch is removed
  // before classifying because that step sets a new one if the device still fits no rule; the
  // other order would cancel it.
  if (isAdded) {
    hal04.hal_device_remove_property_watch(ctx, udi);
    HostDeviceHal04DeviceAdded(ctx, udi);
  }
}

static Bool HostDeviceHal04ClassifyAllDevices(void) {
  int count = 0;
  char **udis = hal04.hal_get_all_devices(hal04Ctx, &count);
  if (udis == NULL) {
    Log("HAL04ClassifyAllDevices: Problem classifying devices. No devices detected.\n");
    return FALSE;
  }
  for (int i = 0; i < count && udis[i] != NULL; i++) {
    HostDeviceHal04DeviceAdded(hal04Ctx, udis[i]);
  }
  hal04.hal_free_string_array(udis);
  return TRUE;
}

static Bool HostDeviceHal04Init(Bool hotPlug) {
  memset(&hal04, 0, sizeof hal04);
  if (!HostDeviceHal04LoadHALLibraries()) {
    return FALSE;
  }
  // Static because the handlers are called long after this function returns. NULL members are
  // events without a handler.
  static const HostDeviceHal04Functions functions = {
      HostDeviceHal04MainLoopIntegration,
      HostDeviceHal04DeviceAdded,
      HostDeviceHal04DeviceRemoved,
      NULL,
      NULL,
      HostDeviceHal04PropertyModified,
      NULL,
  };
  // A NULL table means enumeration only, with no callbacks from the library.
  const HostDeviceHal04Functions *table = NULL;
  if (hotPlug && HostDeviceHal04LoadGlibLibrary()) {
    hal04.dbus_g_thread_init();
    table = &functions;
  }
  hal04Ctx = hal04.hal_initialize(table, TRUE);
  if (hal04Ctx == NULL) {
    Log("HAL04Init: HAL 0.4.x loaded, but call to HALInitialize failed.\n");
  } else if (HostDeviceHal04ClassifyAllDevices()) {
    Log("HAL04Init: HAL04 Initialized successfully.\n");
    return TRUE;
  } else {
    Log("HAL04Init: HAL loaded succesfully, but not functioning, hald may not be running.\n");
  }
  // The lists need no clearing here: the enumeration fails only before it adds its first device.
  if (hal04Ctx != NULL) {
    hal04.hal_shutdown(hal04Ctx);
    hal04Ctx = NULL;
  }
  if (hal04Conn != NULL) {
    hal04.dbus_connection_disconnect(hal04Conn);
    hal04.dbus_connection_unref(hal04Conn);
    hal04Conn = NULL;
  }
  return FALSE;
}

// The newer version is tried first, and a failed attempt has released its context, connection and
// lists before 0.4 starts. The version is recorded only on success, so after FALSE no kind is
// served.
Bool HostDeviceHal_Start(Bool hotPlug) {
  if (HostDeviceHal05Init(hotPlug)) {
    hostDeviceHalVersion = HAL_05;
    return TRUE;
  }
  if (HostDeviceHal04Init(hotPlug)) {
    hostDeviceHalVersion = HAL_04;
    return TRUE;
  }
  return FALSE;
}
