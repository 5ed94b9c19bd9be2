// A scripted device source for tests of the HAL back end: a table of devices
// with their properties, answering the back end's entry points in HAL's place
// while the object lives, and sending device-added and device-removed notices
// when the test says so. Header-only, for tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceHalInt.h"
#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"

namespace hostDeviceHalTest {

// Answers the back end's function table from maps held in memory. The table's entries are plain
// function pointers, most without room for an object, so the static functions reach the script
// through Current(), and only one ScriptedHal may live at a time. The constructor installs the
// table; a start then takes the identifiers from AllDevices, reads properties through Exists and
// GetString, and leaves its notice functions in added_ and removed_ for Added and Removed to call.
// Devices and failure settings must be in place before the start or notice that reads them.
class ScriptedHal {
 public:
  typedef std::map<std::string, std::string> Properties;

  explicit ScriptedHal(bool withGlib = true) {
    Current() = this;
    // The table is a member because the back end keeps using the caller's copy, which must outlive
    // that use.
    api_ = Api();
    if (!withGlib) {
      api_.dbus_g_thread_init = nullptr;
      api_.dbus_connection_setup_with_g_main = nullptr;
    }
    HostDeviceHalInt_Set05Api(&api_);
  }
  ~ScriptedHal() {
    // The table is uninstalled first, then the running back end is stopped. Current() is cleared
    // last because stopping may still call CtxShutdown, which writes through it.
    HostDeviceHalInt_Set05Api(nullptr);
    HostDeviceHalInt_Reset();
    HostDeviceInfoInt_Reset();
    Current() = nullptr;
  }
  // A copy's destructor would uninstall the table and clear Current() while the original was still
  // in use.
  ScriptedHal(const ScriptedHal &) = delete;
  ScriptedHal &operator=(const ScriptedHal &) = delete;

  // A device HAL knows, listed in the order added.
  void Device(const std::string &udi, const Properties &props) {
    // Scripting an identifier again replaces its properties but keeps its place, so AllDevices
    // lists it once.
    if (devices_.find(udi) == devices_.end()) {
      order_.push_back(udi);
    }
    devices_[udi] = props;
  }
  // Notices, as HAL would send them once the connection is on the main loop.
  void Added(const std::string &udi) {
    // Null until the back end registers through SetAdded, so a notice sent before that is dropped.
    if (added_ != nullptr) {
      added_(ctx(), udi.c_str());
    }
  }
  void Removed(const std::string &udi) {
    // Only the notice is sent; the device stays in devices_ and a later AllDevices still lists it.
    if (removed_ != nullptr) {
      removed_(ctx(), udi.c_str());
    }
  }

  bool noDaemon = false;   // the device list comes back NULL
  std::string busError;    // set: getting the system bus fails with it
  std::string failingKey;  // reading this property fails with a D-Bus error
  int allDevicesCalls = 0; // how often the whole list was asked for
  // Stays false when the object was built without the GLib entries.
  bool attachedToMainLoop = false;
  bool shutDown = false;

 private:
  static ScriptedHal *&Current() {
    static ScriptedHal *current = nullptr;
    return current;
  }
  LibHalContext *ctx() { return reinterpret_cast<LibHalContext *>(&ctxTag_); }

  // The message is a heap copy because ErrorFree frees it; the name is a literal that is only
  // cleared. A non-null name is what ErrorIsSet reports.
  static void SetError(HalDBusError *error, const char *message) {
    error->name = "org.freedesktop.DBus.Error.Failed";
    error->message = strdup(message);
    error->dummy = 1;
  }

  static LibHalContext *CtxNew() { return Current()->ctx(); }
  static uint32 CtxFree(LibHalContext *) { return 1; }
  static uint32 CtxInit(LibHalContext *, HalDBusError *) { return 1; }
  static uint32 CtxShutdown(LibHalContext *, HalDBusError *) {
    Current()->shutDown = true;
    return 1;
  }
  static uint32 SetConnection(LibHalContext *, DBusConnection *) { return 1; }
  static uint32 SetAdded(LibHalContext *, HalDeviceAddedFn fn) {
    Current()->added_ = fn;
    return 1;
  }
  static uint32 SetRemoved(LibHalContext *, HalDeviceRemovedFn fn) {
    Current()->removed_ = fn;
    return 1;
  }
  static uint32 SetCache(LibHalContext *, uint32) { return 1; }
  static char **AllDevices(LibHalContext *, int *count, HalDBusError *) {
    ScriptedHal *s = Current();
    // Counted before the noDaemon check, so failed requests count too.
    s->allDevicesCalls++;
    if (s->noDaemon) {
      *count = 0;
      return nullptr;
    }
    // The extra zeroed slot ends the array, and FreeArray stops there: two devices take three
    // slots.
    char **list = static_cast<char **>(calloc(s->order_.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < s->order_.size(); i++) {
      list[i] = strdup(s->order_[i].c_str());
    }
    *count = (int)s->order_.size();
    return list;
  }
  // Gives null for an unknown device and for a missing key alike. Both lookups are case-sensitive.
  static const std::string *Lookup(const char *udi, const char *key) {
    ScriptedHal *s = Current();
    auto d = s->devices_.find(udi);
    if (d == s->devices_.end()) {
      return nullptr;
    }
    auto p = d->second.find(key);
    return p == d->second.end() ? nullptr : &p->second;
  }
  // Ignores failingKey, so a property set to fail still reports as present and only reading it
  // gives the error.
  static uint32 Exists(LibHalContext *, const char *udi, const char *key, HalDBusError *) {
    return Lookup(udi, key) != nullptr;
  }
  static char *GetString(LibHalContext *, const char *udi, const char *key, HalDBusError *error) {
    if (Current()->failingKey == key) {
      SetError(error, "the device went away");
      return nullptr;
    }
    const std::string *v = Lookup(udi, key);
    // A heap copy, released by the back end through FreeString.
    return v != nullptr ? strdup(v->c_str()) : nullptr;
  }
  static void FreeArray(char **array) {
    for (char **i = array; *i != nullptr; i++) {
      free(*i);
    }
    free(array);
  }
  static void FreeString(char *s) { free(s); }
  static void ExitOnDisconnect(DBusConnection *, uint32) {}
  static DBusConnection *BusGet(int, HalDBusError *error) {
    if (!Current()->busError.empty()) {
      SetError(error, Current()->busError.c_str());
      return nullptr;
    }
    return reinterpret_cast<DBusConnection *>(&Current()->connTag_);
  }
  static void Unref(DBusConnection *) {}
  static void Close(DBusConnection *) {}
  static void ErrorInit(HalDBusError *error) { memset(error, 0, sizeof *error); }
  static void ErrorFree(HalDBusError *error) {
    // An initialised but unset record has a null message, which free accepts; clearing the record
    // makes ErrorIsSet false again.
    free(const_cast<char *>(error->message));
    memset(error, 0, sizeof *error);
  }
  static uint32 ErrorIsSet(const HalDBusError *error) { return error->name != nullptr; }
  static void ThreadInit(void) {}
  static void SetupWithGMain(DBusConnection *, GMainContext *) {
    Current()->attachedToMainLoop = true;
  }

  static HostDeviceHal05Api Api() {
    HostDeviceHal05Api a = {};
    a.libhal_ctx_new = CtxNew;
    a.libhal_ctx_free = CtxFree;
    a.libhal_ctx_init = CtxInit;
    a.libhal_ctx_shutdown = CtxShutdown;
    a.libhal_ctx_set_dbus_connection = SetConnection;
    a.libhal_ctx_set_device_added = SetAdded;
    a.libhal_ctx_set_device_removed = SetRemoved;
    a.libhal_ctx_set_cache = SetCache;
    a.libhal_get_all_devices = AllDevices;
    a.libhal_device_property_exists = Exists;
    a.libhal_device_get_property_string = GetString;
    a.libhal_free_string_array = FreeArray;
    a.libhal_free_string = FreeString;
    a.dbus_connection_set_exit_on_disconnect = ExitOnDisconnect;
    a.dbus_bus_get = BusGet;
    a.dbus_connection_unref = Unref;
    a.dbus_connection_close = Close;
    a.dbus_error_init = ErrorInit;
    a.dbus_error_free = ErrorFree;
    a.dbus_error_is_set = ErrorIsSet;
    a.dbus_g_thread_init = ThreadInit;
    a.dbus_connection_setup_with_g_main = SetupWithGMain;
    return a;
  }

  HostDeviceHal05Api api_;
  std::map<std::string, Properties> devices_;
  std::vector<std::string> order_;
  HalDeviceAddedFn added_ = nullptr;
  HalDeviceRemovedFn removed_ = nullptr;
  // Only the addresses of these two tags are used, as opaque handles for the context and the
  // connection.
  int ctxTag_ = 0;
  int connTag_ = 0;
};

} // namespace hostDeviceHalTest
