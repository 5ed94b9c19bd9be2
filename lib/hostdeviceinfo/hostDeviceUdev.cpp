// The udev layer in HAL's place. A device's identifier is its sysfs path; the
// properties the back end asks for are made from udev's properties:
//   storage.drive_type  whole block disks: "cdrom", "floppy" or "disk"
//   block.device        a block device's node; block.major and block.minor its numbers
//   info.parent         the sysfs path of the device above it
//   info.bus            the device's subsystem, "usb" for a SCSI device behind USB
//   serial.device       a serial port's node, for ports with hardware behind them
// The "connection" is a udev monitor of block and tty devices, put on the GLib
// main loop when the back end attaches it.
#include "lib/hostdeviceinfo/hostDeviceUdev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <libudev.h>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceHalInt.h"
#include "lib/misc/panic.h"

// Answers a table of HAL and D-Bus style calls out of libudev. Queries go through a context: each
// property lookup opens the device afresh from its sysfs path, derives the value and lets the
// device go. Hotplug notices go through a connection that owns a udev monitor; once attached to a
// GLib main context, its watch reads one device at a time and passes its path to the context's
// added or removed callback. Context and connection point at each other without owning each other,
// so whichever is freed first clears the other's pointer. Install hands the table to the HAL back
// end.
struct LibHalContext {
  struct udev *udev;
  DBusConnection *conn;
  HalDeviceAddedFn added;
  HalDeviceRemovedFn removed;
};

struct DBusConnection {
  // A udev handle of its own, separate from the context's, so that the two can be released in
  // either order.
  struct udev *udev;
  struct udev_monitor *monitor;
  // The GLib source id of the monitor's watch, or 0 while none is attached.
  guint watch;
  // Where notices are delivered; NULL before a context is set and after that context is freed.
  LibHalContext *ctx;
};

#define HOSTDEVICEUDEV_ERROR "org.qorvex.Udev.Error"

static void HostDeviceUdevSetError(HalDBusError *error, const std::string &message) {
  // The first error wins: a set name means the structure already holds a message, which
  // overwriting would leak.
  if (error != NULL && error->name == NULL) {
    error->name = HOSTDEVICEUDEV_ERROR;
    error->message = Util_SafeStrdup(message.c_str());
  }
}

static void HostDeviceUdevErrorInit(HalDBusError *error) {
  memset(error, 0, sizeof *error);
}

static void HostDeviceUdevErrorFree(HalDBusError *error) {
  // Only the message is heap memory; the name is a string literal. Clearing both afterwards lets
  // the structure be used for another call.
  free(const_cast<char *>(error->message));
  memset(error, 0, sizeof *error);
}

static uint32 HostDeviceUdevErrorIsSet(const HalDBusError *error) {
  return error->name != NULL;
}

static LibHalContext *HostDeviceUdevCtxNew(void) {
  LibHalContext *ctx = (LibHalContext *)Util_SafeCalloc(1, sizeof *ctx);
  // A failure is not reported here: the NULL handle stays in the context and HostDeviceUdevCtxInit
  // turns it into an error.
  ctx->udev = udev_new();
  return ctx;
}

static uint32 HostDeviceUdevCtxFree(LibHalContext *ctx) {
  if (ctx->conn != NULL) {
    // The connection may live on with its watch attached; with this pointer cleared, later notices
    // are read and dropped instead of reaching freed memory.
    ctx->conn->ctx = NULL;
  }
  if (ctx->udev != NULL) {
    udev_unref(ctx->udev);
  }
  free(ctx);
  return TRUE;
}

static uint32 HostDeviceUdevCtxInit(LibHalContext *ctx, HalDBusError *error) {
  if (ctx->udev == NULL) {
    HostDeviceUdevSetError(error, "udev could not be reached");
    return FALSE;
  }
  return TRUE;
}

static uint32 HostDeviceUdevCtxShutdown(LibHalContext *, HalDBusError *) {
  // Nothing is torn down at this point; the udev handle goes in HostDeviceUdevCtxFree.
  return TRUE;
}

static uint32 HostDeviceUdevSetConnection(LibHalContext *ctx, DBusConnection *conn) {
  ctx->conn = conn;
  // The back pointer is what HostDeviceUdevReceive uses to find the callbacks.
  conn->ctx = ctx;
  return TRUE;
}

static uint32 HostDeviceUdevSetAdded(LibHalContext *ctx, HalDeviceAddedFn fn) {
  ctx->added = fn;
  return TRUE;
}

static uint32 HostDeviceUdevSetRemoved(LibHalContext *ctx, HalDeviceRemovedFn fn) {
  ctx->removed = fn;
  return TRUE;
}

static uint32 HostDeviceUdevSetCache(LibHalContext *, uint32) {
  // Accepted without effect, since no property is kept between lookups.
  return TRUE;
}

static char **HostDeviceUdevAllDevices(LibHalContext *ctx, int *count, HalDBusError *error) {
  *count = 0;
  // No match is added to the enumeration, so the scan covers devices of every subsystem, not just
  // block and tty.
  struct udev_enumerate *e = ctx->udev != NULL ? udev_enumerate_new(ctx->udev) : NULL;
  if (e == NULL || udev_enumerate_scan_devices(e) < 0) {
    HostDeviceUdevSetError(error, "udev could not list the devices");
    if (e != NULL) {
      udev_enumerate_unref(e);
    }
    return NULL;
  }
  // The entries belong to the enumeration, so their names are copied out before it is released.
  std::vector<std::string> paths;
  struct udev_list_entry *entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    paths.push_back(udev_list_entry_get_name(entry));
  }
  udev_enumerate_unref(e);
  // One slot more than there are paths, zeroed by the allocation, ends the array for
  // HostDeviceUdevFreeStringArray.
  char **list = (char **)Util_SafeCalloc(paths.size() + 1, sizeof(char *));
  for (size_t i = 0; i < paths.size(); i++) {
    list[i] = Util_SafeStrdup(paths[i].c_str());
  }
  *count = (int)paths.size();
  return list;
}

static Bool HostDeviceUdevIs(const char *value, const char *word) {
  // udev answers NULL for an attribute a device lacks; here that simply compares as unequal.
  return value != NULL && strcmp(value, word) == 0;
}

// The bus word of a device: its subsystem, but "usb" for a SCSI device behind USB.
static const char *HostDeviceUdevBus(struct udev_device *dev) {
  const char *subsystem = udev_device_get_subsystem(dev);
  // The search climbs through all ancestors, so a SCSI device of a USB stick gives "usb" while one
  // on an internal controller stays "scsi". The text returned belongs to dev and lasts only as
  // long as it does.
  if (HostDeviceUdevIs(subsystem, "scsi") &&
      udev_device_get_parent_with_subsystem_devtype(dev, "usb", NULL) != NULL) {
    return "usb";
  }
  return subsystem;
}

// The property's text, or FALSE when the device lacks it.
static Bool HostDeviceUdevProperty(struct udev_device *dev, const std::string &key,
                                   std::string *value) {
  const char *subsystem = udev_device_get_subsystem(dev);
  Bool block = HostDeviceUdevIs(subsystem, "block");
  const char *node = udev_device_get_devnode(dev);
  dev_t num = udev_device_get_devnum(dev);
  if (key == "storage.drive_type") {
    // A partition has the devtype "partition" and gets no drive type; only the whole disk does.
    if (!block || !HostDeviceUdevIs(udev_device_get_devtype(dev), "disk")) {
      return FALSE;
    }
    const char *type = udev_device_get_property_value(dev, "ID_TYPE");
    // The ID_ properties come from udev's rules and may be absent, so the block majors decide as
    // well: 11 is the SCSI CD-ROM driver, 2 the floppy driver. A drive numbered 11:0 is thus a
    // "cdrom" even without any rule having run.
    if (HostDeviceUdevIs(udev_device_get_property_value(dev, "ID_CDROM"), "1") ||
        HostDeviceUdevIs(type, "cd") || major(num) == 11) {
      *value = "cdrom";
    } else if (HostDeviceUdevIs(type, "floppy") || major(num) == 2) {
      *value = "floppy";
    } else {
      *value = "disk";
    }
    return TRUE;
  }
  if (key == "block.device" || key == "block.major" || key == "block.minor") {
    // Partitions do have these: /dev/sda1 with the number 8:1 answers "8" for block.major and "1"
    // for block.minor.
    if (!block || node == NULL) {
      return FALSE;
    }
    *value = key == "block.device"  ? std::string(node)
             : key == "block.major" ? std::to_string(major(num))
                                    : std::to_string(minor(num));
    return TRUE;
  }
  if (key == "info.parent") {
    // libudev keeps the parent as part of dev, so it must not be released separately.
    struct udev_device *parent = udev_device_get_parent(dev);
    if (parent == NULL) {
      return FALSE;
    }
    *value = udev_device_get_syspath(parent);
    return TRUE;
  }
  if (key == "info.bus") {
    const char *bus = HostDeviceUdevBus(dev);
    if (bus == NULL) {
      return FALSE;
    }
    *value = bus;
    return TRUE;
  }
  if (key == "serial.device") {
    // A virtual console such as /dev/tty1 is a tty with a node too, but has no parent device, and
    // is turned away by the last test.
    if (!HostDeviceUdevIs(subsystem, "tty") || node == NULL ||
        udev_device_get_parent(dev) == NULL) {
      return FALSE;
    }
    *value = node;
    return TRUE;
  }
  return FALSE;
}

static Bool HostDeviceUdevLookup(LibHalContext *ctx, const char *udi, const char *key,
                                 std::string *value) {
  if (ctx->udev == NULL) {
    return FALSE;
  }
  struct udev_device *dev = udev_device_new_from_syspath(ctx->udev, udi);
  if (dev == NULL) {
    return FALSE; // gone meanwhile: it has no properties any more
  }
  // The value is copied into the caller's string, so it stays good after the device is released on
  // the next line.
  Bool found = HostDeviceUdevProperty(dev, key, value);
  udev_device_unref(dev);
  return found;
}

static uint32 HostDeviceUdevPropertyExists(LibHalContext *ctx, const char *udi, const char *key,
                                           HalDBusError *) {
  std::string value;
  // Runs the full lookup and drops the value, so the answer agrees with what fetching the string
  // would give at that moment.
  return HostDeviceUdevLookup(ctx, udi, key, &value);
}

static char *HostDeviceUdevGetPropertyString(LibHalContext *ctx, const char *udi, const char *key,
                                             HalDBusError *error) {
  std::string value;
  // A device can vanish after its property was reported to exist, so a caller has to expect NULL
  // with the error set here too.
  if (!HostDeviceUdevLookup(ctx, udi, key, &value)) {
    HostDeviceUdevSetError(error, std::string("no property ") + key + " on " + udi);
    return NULL;
  }
  // The copy belongs to the caller, who gives it back through HostDeviceUdevFreeString.
  return Util_SafeStrdup(value.c_str());
}

static void HostDeviceUdevFreeStringArray(char **array) {
  // The array itself must not be NULL: its first slot is read at once, and a NULL slot ends the
  // walk.
  for (char **i = array; *i != NULL; i++) {
    free(*i);
  }
  free(array);
}

static void HostDeviceUdevFreeString(char *s) {
  free(s);
}

static void HostDeviceUdevExitOnDisconnect(DBusConnection *, uint32) {}

// Udev's own notices when its daemon runs, else the kernel's.
static DBusConnection *HostDeviceUdevBusGet(int, HalDBusError *error) {
  DBusConnection *conn = (DBusConnection *)Util_SafeCalloc(1, sizeof *conn);
  conn->udev = udev_new();
  // The daemon's control socket serves as the sign that it runs. Without the daemon nobody would
  // send on the "udev" source, and the monitor would stay silent.
  const char *source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  if (conn->udev != NULL) {
    conn->monitor = udev_monitor_new_from_netlink(conn->udev, source);
  }
  // A failed udev_new also ends here, because the zeroed allocation left the monitor NULL. The two
  // subsystem filters add up, so a device passes if it is block or tty, and they are set before
  // receiving starts so that other devices are not queued.
  if (conn->monitor == NULL ||
      udev_monitor_filter_add_match_subsystem_devtype(conn->monitor, "block", NULL) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(conn->monitor, "tty", NULL) < 0 ||
      udev_monitor_enable_receiving(conn->monitor) < 0) {
    // The message is built before the clean-up below, whose calls could change errno.
    HostDeviceUdevSetError(error, std::string("cannot follow the ") + source +
                                      "'s device notices: " + strerror(errno));
    if (conn->monitor != NULL) {
      udev_monitor_unref(conn->monitor);
    }
    if (conn->udev != NULL) {
      udev_unref(conn->udev);
    }
    free(conn);
    return NULL;
  }
  return conn;
}

static void HostDeviceUdevClose(DBusConnection *conn) {
  // Resetting the id makes a second call harmless, which matters because HostDeviceUdevUnref calls
  // this again after an explicit close.
  if (conn->watch != 0) {
    g_source_remove(conn->watch);
    conn->watch = 0;
  }
}

static void HostDeviceUdevUnref(DBusConnection *conn) {
  // The watch goes first: its callback gets conn and reads the monitor, so neither may be freed
  // while the main loop can still call it.
  HostDeviceUdevClose(conn);
  if (conn->ctx != NULL) {
    conn->ctx->conn = NULL;
  }
  udev_monitor_unref(conn->monitor);
  udev_unref(conn->udev);
  free(conn);
}

static gboolean HostDeviceUdevReceive(GIOChannel *, GIOCondition, gpointer data) {
  DBusConnection *conn = (DBusConnection *)data;
  struct udev_device *dev = udev_monitor_receive_device(conn->monitor);
  if (dev == NULL) {
    // There may be nothing to deliver although the descriptor woke the loop. TRUE keeps the watch
    // in place; FALSE would end all further notices.
    return TRUE;
  }
  LibHalContext *ctx = conn->ctx;
  const char *action = udev_device_get_action(dev);
  const char *udi = udev_device_get_syspath(dev);
  // Other actions, such as "change", reach neither callback. The path passed on belongs to dev and
  // is valid only during the call, so a callback that needs it later must copy it.
  if (ctx != NULL && HostDeviceUdevIs(action, "add") && ctx->added != NULL) {
    ctx->added(ctx, udi);
  } else if (ctx != NULL && HostDeviceUdevIs(action, "remove") && ctx->removed != NULL) {
    ctx->removed(ctx, udi);
  }
  udev_device_unref(dev);
  return TRUE;
}

static void HostDeviceUdevThreadInit(void) {}

static void HostDeviceUdevSetupWithGMain(DBusConnection *conn, GMainContext *context) {
  // A channel made this way does not close the descriptor when it is released, so the monitor
  // remains its owner.
  GIOChannel *channel = g_io_channel_unix_new(udev_monitor_get_fd(conn->monitor));
  GSource *source = g_io_create_watch(channel, (GIOCondition)(G_IO_IN | G_IO_PRI));
  // GLib stores every callback under one general type and calls this one with the three arguments
  // of an I/O watch, so the signature of HostDeviceUdevReceive must stay as it is in spite of the
  // cast.
  g_source_set_callback(source, (GSourceFunc)(void (*)(void))HostDeviceUdevReceive, conn, NULL);
  conn->watch = g_source_attach(source, context);
  // The main context holds its own reference once the source is attached, and the source holds the
  // channel, so both local references can go.
  g_source_unref(source);
  g_io_channel_unref(channel);
}

// Filled slot by slot by name, so the order of the members in the structure does not matter; a
// slot not assigned here stays NULL.
static const HostDeviceHal05Api hostDeviceUdevApi = [] {
  HostDeviceHal05Api a = {};
  a.libhal_ctx_new = HostDeviceUdevCtxNew;
  a.libhal_ctx_free = HostDeviceUdevCtxFree;
  a.libhal_ctx_init = HostDeviceUdevCtxInit;
  a.libhal_ctx_shutdown = HostDeviceUdevCtxShutdown;
  a.libhal_ctx_set_dbus_connection = HostDeviceUdevSetConnection;
  a.libhal_ctx_set_device_added = HostDeviceUdevSetAdded;
  a.libhal_ctx_set_device_removed = HostDeviceUdevSetRemoved;
  a.libhal_ctx_set_cache = HostDeviceUdevSetCache;
  a.libhal_get_all_devices = HostDeviceUdevAllDevices;
  a.libhal_device_property_exists = HostDeviceUdevPropertyExists;
  a.libhal_device_get_property_string = HostDeviceUdevGetPropertyString;
  a.libhal_free_string_array = HostDeviceUdevFreeStringArray;
  a.libhal_free_string = HostDeviceUdevFreeString;
  a.dbus_connection_set_exit_on_disconnect = HostDeviceUdevExitOnDisconnect;
  a.dbus_bus_get = HostDeviceUdevBusGet;
  a.dbus_connection_unref = HostDeviceUdevUnref;
  a.dbus_connection_close = HostDeviceUdevClose;
  a.dbus_error_init = HostDeviceUdevErrorInit;
  a.dbus_error_free = HostDeviceUdevErrorFree;
  a.dbus_error_is_set = HostDeviceUdevErrorIsSet;
  a.dbus_g_thread_init = HostDeviceUdevThreadInit;
  a.dbus_connection_setup_with_g_main = HostDeviceUdevSetupWithGMain;
  return a;
}();

const HostDeviceHal05Api *HostDeviceUdevInt_Api(void) {
  return &hostDeviceUdevApi;
}

void HostDeviceUdev_Install(void) {
  // The back end is given a pointer and not a copy of its own making here; the table is static and
  // constant, so it remains valid for the whole run.
  HostDeviceHalInt_Set05Api(&hostDeviceUdevApi);
}
