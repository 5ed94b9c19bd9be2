// A fake floppy drive for tests of the host back end, since this machine has
// none: a model of a drive under the Linux floppy driver, with its disk (an
// image file), write protection, drive state and disk generation, drive type
// name, and the driver requests the back end sends (reset, raw commands in both
// record layouts, flush, medium and drive parameters), each of which can be made
// to fail with a chosen errno. Sectors are read from and written to the image.
// It is reached the two ways the back end reaches a drive: as a fake device
// node (hostDeviceNodeTestInt.h) for the node's status, and through an I/O
// manager back end of its own, "FakeFloppy". Header-only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/fd.h>
#include <list>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/file/fileIO.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"

namespace floppyTest {

inline const char *FakeBackendName() {
  return "FakeFloppy";
}

// One raw command as the drive saw it.
struct RawSeen {
  bool alternative; // the 104-byte record with its chain word all ones
  std::vector<uint8_t> cmd;
};

// A reply the drive gives to the next raw command instead of its own.
struct RawAnswer {
  int err = 0;
  std::vector<uint8_t> reply;
};

class FakeFloppyDrive {
 public:
  explicit FakeFloppyDrive(const std::string &path) : node(path) {}

  std::string node;
  std::string disk; // the image of the disk in the drive; "" none
  bool writable = true;
  bool changed = false; // a change the driver has not processed yet
  unsigned long extraFlags = 0;
  int generation = 5;
  std::string typeName = "1.44M";
  bool noPhysicalDrive = false;     // RECALIBRATE reports an equipment check
  bool rejectCurrentLayout = false; // FDRAWCMD in this process's layout is EINVAL
  bool exclusiveHolder = false;     // someone else holds the node open exclusively
  unsigned sectors = 18, heads = 2, tracks = 80;
  std::map<unsigned long, int> failures; // request -> errno
  std::deque<RawAnswer> answers;

  std::vector<RawSeen> raws;
  std::vector<unsigned long> requests;
  int opens = 0;
  int openHandles = 0;

  void Swap(const std::string &image) {
    disk = image;
    changed = true;
  }
  int Count(unsigned long request) const {
    int n = 0;
    for (unsigned long r : requests) {
      n += r == request;
    }
    return n;
  }

  int Request(unsigned long request, void *arg) {
    requests.push_back(request);
    auto f = failures.find(request);
    if (f != failures.end()) {
      errno = f->second;
      return -1;
    }
    switch (request) {
    case FDRESET:
    case FDFLUSH:
      return 0;
    case FDPOLLDRVSTAT:
    case FDGETDRVSTAT: {
      struct floppy_drive_struct *s = static_cast<struct floppy_drive_struct *>(arg);
      memset(s, 0, sizeof *s);
      s->flags = extraFlags | (changed ? FD_DISK_CHANGED : 0) |
                 (writable && !disk.empty() ? FD_DISK_WRITABLE : 0);
      s->generation = generation;
      return 0;
    }
    case FDGETPRM: {
      if (disk.empty()) {
        errno = ENODEV;
        return -1;
      }
      struct floppy_struct *p = static_cast<struct floppy_struct *>(arg);
      memset(p, 0, sizeof *p);
      p->size = sectors * heads * tracks;
      p->sect = sectors;
      p->head = heads;
      p->track = tracks;
      return 0;
    }
    case FDGETDRVTYP: {
      char *name = static_cast<char *>(arg);
      memset(name, 0, 16);
      strncpy(name, typeName.c_str(), 15);
      return 0;
    }
    case FDRAWCMD:
      return Raw(static_cast<uint8_t *>(arg));
    default:
      errno = ENOTTY;
      return -1;
    }
  }

  // A transfer at a byte offset of the disk: 0, or -1 with errno.
  int Transfer(bool write, uint64_t offset, const struct iovec *entries, int numEntries) {
    if (disk.empty()) {
      errno = ENXIO;
      return -1;
    }
    if (write && !writable) {
      errno = EROFS;
      return -1;
    }
    if (changed) {
      changed = false; // the driver notices the new disk
      generation++;
    }
    int fd = open(disk.c_str(), write ? O_WRONLY : O_RDONLY);
    if (fd < 0) {
      return -1;
    }
    ssize_t n = write ? pwritev(fd, entries, numEntries, (off_t)offset)
                      : preadv(fd, entries, numEntries, (off_t)offset);
    close(fd);
    return n < 0 ? -1 : 0;
  }

 private:
  // The record as the driver reads it: this process's layout, or the
  // alternative one when its chain word is all ones.
  int Raw(uint8_t *rec) {
    uint64_t next;
    memcpy(&next, rec + 24, 8);
    bool alternative = next == ~(uint64_t)0;
    unsigned count = rec[53];
    raws.push_back(
        {alternative, std::vector<uint8_t>(rec + 54, rec + 54 + (count > 16 ? 16 : count))});
    if (rejectCurrentLayout && !alternative) {
      errno = EINVAL;
      return -1;
    }
    std::vector<uint8_t> reply;
    if (!answers.empty()) {
      RawAnswer a = answers.front();
      answers.pop_front();
      if (a.err != 0) {
        errno = a.err;
        return -1;
      }
      reply = a.reply;
    } else if (count >= 1 && rec[54] == 0x07) {
      uint8_t drive = count >= 2 ? (uint8_t)(rec[55] & 3) : 0;
      reply = {(uint8_t)(0x20 | (noPhysicalDrive ? 0x10 : 0) | drive), 0};
    } else if (count >= 9) {
      reply = {(uint8_t)(rec[55] & 7), 0, 0, rec[56], rec[57], rec[58], rec[59]};
    }
    rec[70] = (uint8_t)reply.size();
    memset(rec + 71, 0, 16);
    if (!reply.empty()) {
      memcpy(rec + 71, reply.data(), reply.size());
    }
    return 0;
  }
};

// The drives of a test, while this object lives (the I/O manager must be
// initialised first, and stays so until this object is gone).
class FakeFloppyDrives {
 public:
  FakeFloppyDrives() {
    Current() = this;
    AIOMgrInt_RegisterBackend(&Backend());
  }
  ~FakeFloppyDrives() {
    AIOMgrInt_UnregisterBackend(&Backend());
    Current() = nullptr;
  }
  FakeFloppyDrives(const FakeFloppyDrives &) = delete;
  FakeFloppyDrives &operator=(const FakeFloppyDrives &) = delete;

  FakeFloppyDrive &Add(const std::string &node, unsigned minor = 0) {
    drives_.emplace_back(node);
    FakeFloppyDrive *drive = &drives_.back();
    nodes.Device(node, S_IFBLK, 2, minor);
    return *drive;
  }

  hostDeviceNodeTest::FakeNodes nodes;

 private:
  struct HandlePriv {
    FakeFloppyDrive *drive;
  };
  static FakeFloppyDrives *&Current() {
    static FakeFloppyDrives *current = nullptr;
    return current;
  }
  static HandlePriv *Priv(AIOMgrHandle *handle) { return static_cast<HandlePriv *>(handle->priv); }
  static AIOMgrError Errno(int err) { return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)err); }
  static AIOMgrError Finish(AIOMgrError err, uint64 bytes, void *token, AIOMgrCallback callback,
                            void *data) {
    if (callback == NULL) {
      return err;
    }
    callback(data, token, bytes, err);
    return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
  }

  static void Sizes(size_t *globalSize, size_t *handleSize) {
    *globalSize = 0;
    *handleSize = sizeof(HandlePriv);
  }
  static Bool Init(AIOMgrRegistration *) { return TRUE; }
  static void Exit(AIOMgrRegistration *) {}
  static AIOMgrError Open(AIOMgrRegistration *, AIOMgrHandle *handle, const char *path,
                          uint32 access, int) {
    for (FakeFloppyDrive &d : Current()->drives_) {
      if (d.node == path) {
        d.opens++;
        if (d.exclusiveHolder && (access & AccessExclusive) == AccessExclusive) {
          return Errno(EBUSY);
        }
        Priv(handle)->drive = &d;
        d.openHandles++;
        return 0;
      }
    }
    return Errno(ENOENT);
  }
  static void Close(AIOMgrHandle *handle) { Priv(handle)->drive->openHandles--; }
  static AIOMgrError Queue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                           Bool write, uint64 offset, uint64 length, void *token,
                           AIOMgrCallback callback, void *data) {
    AIOMgrError err = 0;
    if (Priv(handle)->drive->Transfer(write, offset, entries, numEntries) != 0) {
      err = Errno(errno);
    }
    return Finish(err, AIOMGR_SUCCEEDED(err) ? length : 0, token, callback, data);
  }
  static AIOMgrError Ioctl(AIOMgrHandle *handle, unsigned long request, void *arg, void *token,
                           AIOMgrCallback callback, void *data) {
    int ret = Priv(handle)->drive->Request(request, arg);
    AIOMgrError err = ret < 0 ? Errno(errno) : AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, (uint32)ret);
    return Finish(err, 0, token, callback, data);
  }
  static Bool Poll(AIOMgrHandle *, void *, void *) { return FALSE; }
  static AIOMgrError GetSize(AIOMgrHandle *handle, uint64 *size) {
    FakeFloppyDrive *d = Priv(handle)->drive;
    *size = (uint64)d->sectors * d->heads * d->tracks * 512;
    return 0;
  }
  static AIOMgrError Truncate(AIOMgrHandle *, uint64) { return Errno(EINVAL); }
  static AIOMgrError Sync(AIOMgrHandle *) { return 0; }
  static Bool Query(AIOMgrHandle *) { return FALSE; }
  static void Hint(AIOMgrHandle *, Bool) {}
  static void Broadcast(AIOMgrRegistration *) {}

  static const AIOMgrBackend &Backend() {
    static const AIOMgrBackend backend = {
        FakeBackendName(), Sizes,    Init, Exit,  Open, Close,     Queue, NULL, Ioctl, Poll,
        GetSize,           Truncate, Sync, Query, Hint, Broadcast,
    };
    return backend;
  }

  std::list<FakeFloppyDrive> drives_;
};

} // namespace floppyTest
