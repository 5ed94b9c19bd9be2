// The HAL back end's entry points. HAL and D-Bus are reached only through these
// tables: the production ones are resolved by dlopen of the libraries' own
// names, a test or a program may install another table of the same shape in
// their place (the udev layer, hostDeviceUdev.h, or a scripted source).
#pragma once

#include "lib/hostdeviceinfo/hostDeviceInfo.h"

struct LibHalContext;
struct DBusConnection;
struct _GMainContext;
typedef struct _GMainContext GMainContext; // as GLib names it

// The D-Bus error record as the library fills it: name and message first.
struct HalDBusError {
  const char *name;
  const char *message;
  unsigned int dummy;
  void *padding[4];
};

enum { HAL_DBUS_BUS_SYSTEM = 1 };

typedef void (*HalDeviceAddedFn)(LibHalContext *ctx, const char *udi);
typedef void (*HalDeviceRemovedFn)(LibHalContext *ctx, const char *udi);

// HAL 0.5, libhal.so.1 with libdbus-1, and the GLib binding.
struct HostDeviceHal05Api {
  LibHalContext *(*libhal_ctx_new)(void);
  uint32 (*libhal_ctx_free)(LibHalContext *ctx);
  uint32 (*libhal_ctx_init)(LibHalContext *ctx, HalDBusError *error);
  uint32 (*libhal_ctx_shutdown)(LibHalContext *ctx, HalDBusError *error);
  uint32 (*libhal_ctx_set_dbus_connection)(LibHalContext *ctx, DBusConnection *conn);
  uint32 (*libhal_ctx_set_device_added)(LibHalContext *ctx, HalDeviceAddedFn fn);
  uint32 (*libhal_ctx_set_device_removed)(LibHalContext *ctx, HalDeviceRemovedFn fn);
  uint32 (*libhal_ctx_set_cache)(LibHalContext *ctx, uint32 useCache);
  char **(*libhal_get_all_devices)(LibHalContext *ctx, int *count, HalDBusError *error);
  uint32 (*libhal_device_property_exists)(LibHalContext *ctx, const char *udi, const char *key,
                                          HalDBusError *error);
  char *(*libhal_device_get_property_string)(LibHalContext *ctx, const char *udi, const char *key,
                                             HalDBusError *error);
  void (*libhal_free_string_array)(char **array);
  void (*libhal_free_string)(char *s);
  void (*dbus_connection_set_exit_on_disconnect)(DBusConnection *conn, uint32 exit);
  DBusConnection *(*dbus_bus_get)(int bus, HalDBusError *error);
  void (*dbus_connection_unref)(DBusConnection *conn);
  void (*dbus_connection_close)(DBusConnection *conn);
  void (*dbus_error_init)(HalDBusError *error);
  void (*dbus_error_free)(HalDBusError *error);
  uint32 (*dbus_error_is_set)(const HalDBusError *error);
  // The GLib binding; both NULL when it did not load (no hot-plug notices).
  void (*dbus_g_thread_init)(void);
  void (*dbus_connection_setup_with_g_main)(DBusConnection *conn, GMainContext *context);
};

// Installs the table HAL 0.5 starts on in place of the libraries; NULL goes back
// to loading them. The table is the caller's and must outlive its use.
void HostDeviceHalInt_Set05Api(const HostDeviceHal05Api *api);
// Stops the running HAL 0.5 table and forgets its lists, for tests.
void HostDeviceHalInt_Reset(void);
// The kind's list as kept, newest entry first.
const HostDeviceInfo *HostDeviceHalInt_List(int kind);

// The udev layer's table (hostDeviceUdev.h).
const HostDeviceHal05Api *HostDeviceUdevInt_Api(void);
