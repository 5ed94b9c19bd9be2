// VM handles (type 4): one virtual machine, made of its configuration file
// (".rux", name = "value" lines), its metadata object file (".ruxf", root
// element "VM") and, once host services manage it, its node below "/vm/" in
// the library's database.
//
// An open resolves the metadata file beside the configuration (its
// "extendedConfigFile", else the configuration path with ".ruxf" in place of
// its extension), hands out the VM already open on that file again, or loads
// the file, or makes a new one with a new "VMId". A registered open then asks
// host services to manage the VM and binds the handle to its node; an offline
// open (flag 1) binds to the node it is given, or to none. Every open reports
// through its job: {63001 = 63009 = the VM handle, 63000 = the error}; the
// client takes its reference from the result.
//
// Edits go through working copies: the values a copy sets below the VM's node
// travel as one "setCfgState" command that host services carry out; the
// commit ends when the command's status is "done" (0) or "error" (4).
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// Open flags.
enum {
  QUILLON_VMOPEN_OFFLINE = 0x1,          // no host services
  QUILLON_VMOPEN_NO_MKS = 0x2,           // host services do not mount the console
  QUILLON_VMOPEN_NO_VERSION_CHECK = 0x4, // any configuration version
  QUILLON_VMOPEN_UNATTENDED = 0x8,       // the client answers no upgrade question
  QUILLON_VMOPEN_ATTACH_RUNNING = 0x10,  // attach to a running VM's own tree
  QUILLON_VMOPEN_NO_CONNECT_WAIT = 0x20, // do not wait for the VM process
  QUILLON_VMOPEN_NEW_METADATA = 0x40,    // set by the open: it made the metadata file
  QUILLON_VMOPEN_FAIL_IF_OPEN = 0x80,    // 4005 when the VM is open already
  QUILLON_VMOPEN_NO_CONNECT = 0x100,     // do not connect to the VM process first
};

// Unregister options.
enum {
  QUILLON_VMUNREGISTER_DELETE_FILES = 0x2,
};

// Either path may be null, not both (3). vmdbPath, with the offline flag, is
// the node the handle binds to. 4000 when the configuration file is missing or
// unreadable, 4005 (flag 0x80) when the VM is open, 13 for a metadata file of
// another object, 1002 without a free handle, 4 for database failures, 4001
// for a configuration version below 8, 20 when the configuration is locked by
// another program, 4002 when the configuration cannot be read back.
void QuillonVM_Open(QuillonHandle host, const char *metadataPath, const char *configPath,
                    uint32 flags, const char *vmdbPath, QuillonHandle job);
// QuillonVM_Open with flags 0 and no database path.
void QuillonVM_OpenFile(QuillonHandle host, const char *metadataPath, const char *configPath,
                        QuillonHandle job);
// Binds a VM opened offline to a node and loads its state from it: 3 for an
// invalid handle, 4 when the binding fails.
QuillonErrorCode QuillonVM_BindVmdbPath(QuillonHandle vm, const char *vmdbPath);
// Host services let go of the VM; its metadata file is deleted, and with
// option 2 every file of the VM. 3 for an invalid handle, 3007 while it runs.
void QuillonVM_Unregister(QuillonHandle vm, int32 options, QuillonHandle job);
// Makes a new VM's files (description: 60003 the configuration path, needed,
// 6003 without it; 60011 the configuration version, 8; 60012 the hardware
// version, 4) and opens it with flags | 0x100.
void QuillonVM_Create(QuillonHandle host, QuillonHandle description, uint32 flags,
                      QuillonHandle job);
void QuillonVM_CreateByPath(QuillonHandle host, const char *configPath, QuillonHandle job);

// A clone of a VM, made by host services' snapshot clone command: the snapshot
// library makes it (its error in *snapshotError; 1 when it fails), then the
// clone gets a metadata file of its own (QuillonVM_FixCloneFiles).
struct SnapshotError;
QuillonErrorCode QuillonVM_CloneFromSnapshot(const char *sourceConfig, int uid, Bool linked,
                                             const char *cloneConfig, const char *displayName,
                                             Bool (*progress)(void *clientData, int percent),
                                             void *clientData, SnapshotError *snapshotError);
// Copies the source's metadata file beside the clone under a new "VMId",
// without its team, and switches the clone's LAN-segment adapters to bridged.
// A source without metadata file changes nothing (0). On a failure (6, 4002,
// 4000, 13, 9) the copied file and the clone are deleted.
QuillonErrorCode QuillonVM_FixCloneFiles(const char *sourceConfig, const char *cloneConfig);
// Makes no copy: the job gets {63001 = 0, 63000 = 8} and 63009 = 0, since
// clones come from host services' clone command (QuillonVM_CloneFromSnapshot).
// 3 without a destination, the error of reading the VM's 60003 for a handle
// that has none; nothing is reported without a job. The two integers are not
// used.
void QuillonVM_Clone(QuillonHandle vm, int32 first, int32 second, const char *destination,
                     QuillonHandle job);
