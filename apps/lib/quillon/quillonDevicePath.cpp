// The steps that name a device's node inside a VM working copy's command: a
// new element, its subclass node, and the mark that removes an element. The
// caller holds the VM handle's lock: these change its context's current path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/lib/quillon/quillonDeviceInt.h"
#include "lib/misc/panic.h"
#include "lib/vmdb/vmdb.h"

void QuillonHandle_FreeData(void *privateData) {
  free(privateData);
}

// The path a working copy's steps start from: its command, else its node.
static const char *QuillonDevicePathBase(QuillonHandleRecord *vm) {
  return vm->commandPath != NULL ? vm->commandPath : vm->vmdbPath;
}

// snprintf into a path buffer: FALSE when the text does not fit.
static Bool QuillonDevicePathFormat(char *out, const char *fmt, const char *a, const char *b,
                                    const char *c) {
  int n = snprintf(out, QUILLON_DEVICE_PATH_MAX, fmt, a, b, c);
  return n >= 0 && n < QUILLON_DEVICE_PATH_MAX;
}

QuillonErrorCode QuillonDevice_NewNodePath(QuillonHandleRecord *vm, const char *cls,
                                           const char *suffix, char **path) {
  if (cls == NULL || path == NULL) {
    return QUILLON_INVALID_ARG;
  }
  const char *base = QuillonDevicePathBase(vm);
  char rel[QUILLON_DEVICE_PATH_MAX];
  char abs[VMDB_MAX_PATH];
  if (vm->vmdbCtx == NULL || base == NULL ||
      !QuillonDevicePathFormat(rel, "in/val/dev/#_%s%s/class/%s", cls, suffix != NULL ? suffix : "",
                               cls) ||
      Vmdb_SetCurrentPath(vm->vmdbCtx, base) < 0 || Vmdb_GetAbsPath(vm->vmdbCtx, rel, abs) < 0 ||
      strlen(abs) >= QUILLON_DEVICE_PATH_MAX || Vmdb_SetCurrentPath(vm->vmdbCtx, abs) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  *path = Util_SafeStrdup(abs);
  return QUILLON_OK;
}

QuillonErrorCode QuillonDevice_SetSubclass(QuillonHandleRecord *vm, const char *subclass,
                                           char **path) {
  if (subclass == NULL || path == NULL || *path == NULL) {
    return QUILLON_INVALID_ARG;
  }
  char rel[QUILLON_DEVICE_PATH_MAX];
  char abs[VMDB_MAX_PATH];
  if (vm->vmdbCtx == NULL || !QuillonDevicePathFormat(rel, "subclass/%s%s%s", subclass, "", "") ||
      Vmdb_SetCurrentPath(vm->vmdbCtx, *path) < 0 ||
      Vmdb_Set(vm->vmdbCtx, "subclass/", subclass) < 0 ||
      Vmdb_GetAbsPath(vm->vmdbCtx, rel, abs) < 0 || strlen(abs) >= QUILLON_DEVICE_PATH_MAX ||
      Vmdb_SetCurrentPath(vm->vmdbCtx, abs) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  free(*path);
  *path = Util_SafeStrdup(abs);
  return QUILLON_OK;
}

QuillonErrorCode QuillonDevice_MarkRemoved(QuillonHandleRecord *vm, const char *devicePath) {
  const char *base = QuillonDevicePathBase(vm);
  if (vm->vmdbCtx == NULL || base == NULL || devicePath == NULL) {
    return QUILLON_VMDB_ERROR;
  }
  // The device's element below the VM's "rux/cfgState/": "val/dev/#_<name>".
  const char *state = strstr(devicePath, "/rux/cfgState/");
  if (strncmp(devicePath, "/vm/#", 5) != 0 || state == NULL) {
    return QUILLON_VMDB_ERROR;
  }
  const char *rel = state + strlen("/rux/cfgState/");
  const char *cls = strstr(rel, "/class");
  if (cls == NULL) {
    return QUILLON_VMDB_ERROR;
  }
  char elem[QUILLON_DEVICE_PATH_MAX];
  char target[QUILLON_DEVICE_PATH_MAX];
  size_t len = (size_t)(cls - rel);
  if (len >= sizeof elem) {
    return QUILLON_VMDB_ERROR;
  }
  memcpy(elem, rel, len);
  elem[len] = '\0';
  if (!QuillonDevicePathFormat(target, "in/%s/present/%s%s", elem, "", "") ||
      Vmdb_SetCurrentPath(vm->vmdbCtx, base) < 0 || Vmdb_SetBool(vm->vmdbCtx, target, FALSE) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}
