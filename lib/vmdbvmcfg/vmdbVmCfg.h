// Configuration files bound to the database. Every file that a program's
// database depends on lives both as name = "value" lines and as a typed tree: a
// VM's configuration file in the VM node's "rux/cfgState/val" (and its raw key
// list in "rux/rawCfgState/val"), the user's preferences and hints in
// "/user/prefState/val/" and "/user/hintsState/val/", the host's settings in
// "settingsState/val" of the host node. A load fills the state's value node from
// the file; a write-back copies the state's pending request ("new/val") into the
// file and writes the file only when that changed it.
//
// Node ids tie a file to one node: the same file on the same host always lands
// in the same "/vm/#<id>/", whatever path names it.
//
// What must stay true:
// - A file is never written in place: the new contents go to a temporary file
//   beside it, which is synced and renamed over it, keeping its mode and owner.
// - The preferences and hints file and the host settings file are held under
//   their write lock from the load of a write-back to the rename, so that two
//   programs writing back the same file never lose each other's changes.
// - Every operation restores the context's current path before it returns.
//
// Results are VMDB codes: 0 or positive on success, negative on failure; -44
// ("Message") puts the text to show in *errText. Error texts are new strings,
// the caller's to free; errText may be NULL. keyLoc and keyList open encrypted
// files; both may be NULL.
#pragma once

#include "lib/dict/dictionary.h"
#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct KeyLocatorCtx;
struct KeySafeUserKeyList;

// The kinds of configuration file, with their default files.
typedef enum VmdbVmCfgFileKind {
  VMDBVMCFG_KIND_VM = 0,            // a VM's configuration: the caller names the file
  VMDBVMCFG_KIND_PREFS = 1,         // "~/.qorvex/preferences"
  VMDBVMCFG_KIND_HOST_SETTINGS = 2, // "/etc/qorvex/config"
  VMDBVMCFG_KIND_USER_CONFIG = 3,   // "~/.qorvex/config": loaded, never written
  VMDBVMCFG_KIND_HINTS = 4,         // "~/.qorvex/preferences", the preferences' file
  VMDBVMCFG_KIND_SITE_SETTINGS = 5, // "/usr/lib/qorvex/settings": only layered
  VMDBVMCFG_KIND_SITE_CONFIG = 6,   // "/usr/lib/qorvex/config": only layered
} VmdbVmCfgFileKind;

// ---- Node ids

// The 16 lower-case hexadecimal digits of the SHA-1 digest of first's bytes
// followed by second's (when not NULL): digest bytes 0 to 7 read as one
// little-endian number. A new string.
char *VmdbVmCfgHashStrings(const char *first, const char *second);
// The id of a configuration file: its canonical path (or, when that cannot be
// made, the path as given) followed by extra. NULL for a NULL path.
char *VmdbVmCfg_HashConfigFile(const char *path, const char *extra);
// "/vm/#<id>/" of a configuration file on the host; -6 for a NULL path. out
// holds VMDB_MAX_PATH bytes.
VmdbResult VmdbVmCfg_VMNodePath(const char *cfgPath, const char *hostId, char *out);
// "/host2/#<id>/" of the host id itself.
VmdbResult VmdbVmCfg_HostNodePath(const char *hostId, char *out);

// ---- Loading a file into a state's value node
//
// A kind other than the VM's reads a missing or unreadable file as an empty
// one: every value takes its default. A kind without a default file and no path
// gives 1 and loads nothing.

VmdbResult VmdbVmCfg_ReadKind(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                              const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                              char **errText);
// filePath NULL: the kind's default file.
VmdbResult VmdbVmCfg_ReadFile(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                              const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                              const char *filePath, char **errText);
// A VM's configuration file into the value node and, when rawStatePath is not
// NULL, the raw key list; the file's versions come back (0 on failure). -58 for
// a file that cannot be read or holds no "config.version".
VmdbResult VmdbVmCfg_ReadVMCfg(VmdbCtx *ctx, const char *filePath, KeyLocatorCtx *keyLoc,
                               const KeySafeUserKeyList *keyList, const char *cfgStatePath,
                               const char *rawStatePath, uint32 *cfgVersion, uint32 *hwVersion,
                               char **errText);
// The same into "rux/cfgState/val" and "rux/rawCfgState/val" below the VM node,
// then "rux/cfgVersion" and "rux/hwVersion" of the VM node.
VmdbResult VmdbVmCfg_ReadVM(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                            KeyLocatorCtx *keyLoc, const KeySafeUserKeyList *keyList,
                            char **errText);
// The host settings file into "settingsState/val" below the host node.
VmdbResult VmdbVmCfg_ReadHostSettings(VmdbCtx *ctx, const char *hostNode, KeyLocatorCtx *keyLoc,
                                      const KeySafeUserKeyList *keyList, char **errText);

// ---- Writing a state's pending request back into its file
//
// The preferences and hints answer 1 and write nothing while no request is
// pending ("new" of the state unset). A write-back that changes nothing leaves
// the file alone. A lock not had within about a second, or a write that fails,
// gives -44 with the text.

// The whole write-back. statePath is the value node for the preferences and
// hints, the value to write for a VM and the host settings; rawStatePath, when
// not NULL, writes a VM's raw key list instead. cfgVersion and hwVersion (0:
// leave) go into a VM's file. fromVal takes the host settings from "val" below
// the current path. stopIfUnreadable refuses an existing file that cannot be
// read with -55 instead of starting from an empty one.
VmdbResult VmdbVmCfg_UpdateFile(VmdbCtx *ctx, VmdbVmCfgFileKind kind, const char *filePath,
                                Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                const KeySafeUserKeyList *keyList, const char *statePath,
                                const char *rawStatePath, uint32 cfgVersion, uint32 hwVersion,
                                char **errText, Bool fromVal);
VmdbResult VmdbVmCfg_UpdateKind(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                                const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                                char **errText);
VmdbResult VmdbVmCfg_UpdateKindFile(VmdbCtx *ctx, const char *statePath, KeyLocatorCtx *keyLoc,
                                    const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                                    const char *filePath, char **errText);
// The kind's default file from "val" below the current path (a command input
// that holds a settings value).
VmdbResult VmdbVmCfg_UpdateKindAtVal(VmdbCtx *ctx, const char *rawStatePath, KeyLocatorCtx *keyLoc,
                                     const KeySafeUserKeyList *keyList, VmdbVmCfgFileKind kind,
                                     char **errText);
// The host settings file from "settingsState/new/val" below the host node.
VmdbResult VmdbVmCfg_UpdateHostSettings(VmdbCtx *ctx, const char *hostNode, KeyLocatorCtx *keyLoc,
                                        const KeySafeUserKeyList *keyList, char **errText);
// A VM's file from the raw value node when one is given, else from the value node.
VmdbResult VmdbVmCfg_UpdateVMCfg(VmdbCtx *ctx, const char *filePath, Bool stopIfUnreadable,
                                 KeyLocatorCtx *keyLoc, const KeySafeUserKeyList *keyList,
                                 const char *valuePath, const char *rawValuePath, uint32 cfgVersion,
                                 uint32 hwVersion, char **errText);
// A VM's file from the change request at requestPath: "rux/cfgState/new" of the
// VM node writes the value, anything else the raw key list. The versions are the
// VM node's "rux/cfgVersion" and "rux/hwVersion".
VmdbResult VmdbVmCfg_UpdateVMFromReq(VmdbCtx *ctx, const char *vmNode, const char *filePath,
                                     Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                     const KeySafeUserKeyList *keyList, const char *requestPath,
                                     char **errText);

// ---- Other files

// Removes a VM's configuration file under its write lock: 0, or -1 when the
// lock cannot be had or the file cannot be removed.
VmdbResult VmdbVmCfg_RemoveCfgFile(VmdbCtx *ctx, const char *filePath);
// The host's configuration as one dictionary: the site configuration, the host
// settings, the user's configuration, the user's preferences and the site
// settings, each overriding the ones before it; missing files are skipped. -44
// with the text (and no dictionary) when an existing file cannot be read.
VmdbResult VmdbVmCfg_GetDictionary(KeyLocatorCtx *keyLoc, Dictionary **dict, char **errText);

// ---- Device elements of a VM configuration value

// The size of an element path from VmdbVmCfgFindDevice.
#define VMDBVMCFG_DEVICE_PATH 254
// No controller or slot index to match.
#define VMDBVMCFG_ANY_INDEX (-1)

// The element of "dev/#" below the current path (a configuration value node)
// of a device with class word cls whose class "ix" and "ctlrIx" are ix and
// ctlrIx (each VMDBVMCFG_ANY_INDEX to match any; ctlrIx counts only with an
// ix): 0 with its path relative to the current path ("dev/#_ideDev0:0/"), 1
// when no element matches, or a VMDB failure. The first present match wins;
// without one the last match that is not present is answered.
VmdbResult VmdbVmCfgFindDevice(VmdbCtx *ctx, const char *cls, int32 ctlrIx, int32 ix,
                               char element[VMDBVMCFG_DEVICE_PATH]);

// ---- The VM configuration mapping, which the operations above run

struct VmdbVmCfgDictOps;

// Fill the configuration value node that is current from the dictionary;
// cfgPath serves only as the default VM name.
VmdbResult VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgDictOps *ops,
                             uint32 cfgVersion, uint32 hwVersion);
// Fill the raw key list node that is current: one "all/#_<name>" per entry.
VmdbResult VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
// Update the dictionary from the current value node; *changed is raised when
// the dictionary changed.
VmdbResult VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgDictOps *ops,
                              uint32 cfgVersion, uint32 hwVersion, Bool *changed);
VmdbResult VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
