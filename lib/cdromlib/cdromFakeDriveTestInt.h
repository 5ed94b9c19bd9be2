// A fake optical drive for tests of the host back end, since this machine has
// none: a scripted model of a drive under the kernel's uniform CD-ROM driver,
// with its tray, disc (an image file), media-change flag, door lock, driver
// options and audio state, answering the CD-ROM requests the back end sends, the
// block size query, and the two pass-through requests (SG_IO, CDROM_SEND_PACKET)
// with scripted errno, sense, residual and buflen. It is reached both ways the
// back end reaches a drive: as a fake device node (hostDeviceNodeTestInt.h) and
// through an I/O manager back end of its own, "FakeCdrom", whose completions can
// be held back until the handle is polled. Header-only, for tests and the test
// driver.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <list>
#include <map>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/file/fileIO.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"

namespace cdromTest {

// The name tests give the host back end (CDROMConfig::hostBackend).
inline const char *FakeBackendName() {
  return "FakeCdrom";
}

// One scripted answer of a pass-through request; without one the drive runs
// the command itself (READ (10) from its disc, writes taken, others refused).
struct PacketAnswer {
  int err = 0;                // the request fails with this errno (EIO still fills the rest)
  std::vector<uint8_t> sense; // the drive's sense bytes
  std::vector<uint8_t> data;  // placed in the data buffer
  int stat = 0;               // CDROM_SEND_PACKET: the kernel's stat
  long buflen = -1;           // CDROM_SEND_PACKET: buflen as the kernel leaves it (-1: as given)
  int resid = 0;              // SG_IO
  int hostStatus = 0;         // SG_IO
  int driverStatus = 0;       // SG_IO
};

class FakeDrive {
 public:
  explicit FakeDrive(const std::string &path) : node(path) {}

  std::string node;
  std::string disc;      // the image file of the disc in the drive; "" none
  bool trayOpen = false; // a disc in an open tray is not in the drive
  bool notReady = false;
  bool cdrom = true;   // answers as a CD-ROM drive at all
  bool uniform = true; // its driver is the uniform CD-ROM driver
  bool lockable = true;
  bool audioBufferSize = true; // answers CDROMAUDIOBUFSIZ
  unsigned options = CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS;
  bool mediaChanged = false;
  int hostUsers = 0; // openers outside this process: eject is busy
  int discStatus = CDS_DATA_1;
  int audioStatus = CDROM_AUDIO_NO_STATUS;
  unsigned position = 0;                 // the current block, for CDROMSUBCHNL
  std::map<unsigned long, int> failures; // request -> errno it fails with
  std::deque<PacketAnswer> packets;

  // The model's own state.
  bool doorLocked = false;
  bool keepLocked = false;
  int useCount = 0;
  int blockingOpens = 0;
  std::vector<uint8_t> written; // data of the last write command passed through
  std::vector<uint8_t> lastCdb;
  std::vector<unsigned long> requests; // every request in order

  bool HasDisc() const { return !disc.empty() && !trayOpen && !notReady; }
  void InsertDisc(const std::string &image) {
    disc = image;
    trayOpen = false;
    mediaChanged = true;
  }
  void RemoveDisc() {
    disc.clear();
    mediaChanged = true;
  }
  uint32_t Blocks() const {
    struct stat st;
    if (disc.empty() || stat(disc.c_str(), &st) != 0) {
      return 0;
    }
    return (uint32_t)((st.st_size + 2047) / 2048);
  }
  int Count(unsigned long request) const {
    return (int)std::count(requests.begin(), requests.end(), request);
  }

  // An open of the node; blocking opens are for data and need a disc.
  int Open(bool blocking) {
    if (blocking) {
      if (trayOpen && (options & CDO_AUTO_CLOSE) != 0) {
        trayOpen = false; // the driver pulls the tray in
      }
      if (!HasDisc()) {
        errno = ENOMEDIUM;
        return -1;
      }
      blockingOpens++;
      if ((options & CDO_LOCK) != 0 && lockable) {
        doorLocked = true;
      }
    }
    useCount++;
    return 0;
  }
  void Close(bool blocking) {
    useCount--;
    if (blocking) {
      blockingOpens--;
    }
    if (useCount == 0 && !keepLocked) {
      doorLocked = false;
    }
  }

  // A read of the disc at a byte offset; 0, or -1 with errno.
  int Read(uint64_t offset, const struct iovec *entries, int numEntries, uint64_t length) {
    if (!HasDisc()) {
      errno = ENOMEDIUM;
      return -1;
    }
    std::vector<uint8_t> buf(length);
    if (!ReadDisc(offset, buf.data(), length)) {
      errno = EIO;
      return -1;
    }
    size_t at = 0;
    for (int i = 0; i < numEntries; i++) {
      memcpy(entries[i].iov_base, buf.data() + at, entries[i].iov_len);
      at += entries[i].iov_len;
    }
    return 0;
  }

  // One request: its result, or -1 with errno.
  int Request(unsigned long request, void *arg) {
    requests.push_back(request);
    auto failure = failures.find(request);
    if (failure != failures.end()) {
      errno = failure->second;
      return -1;
    }
    uintptr_t value = reinterpret_cast<uintptr_t>(arg);
    switch (request) {
    case CDROMVOLREAD: {
      if (!cdrom) {
        return Fail(ENOTTY);
      }
      struct cdrom_volctrl *v = static_cast<struct cdrom_volctrl *>(arg);
      v->channel0 = v->channel1 = v->channel2 = v->channel3 = 0xFF;
      return 0;
    }
    case CDROMAUDIOBUFSIZ:
      return cdrom && audioBufferSize ? 0 : Fail(EINVAL);
    case BLKGETSIZE:
      *static_cast<unsigned long *>(arg) = (unsigned long)Blocks() * 4;
      return 0;
    default:
      break;
    }
    if (!cdrom) {
      return Fail(ENOTTY);
    }
    if (IsUniformOnly(request) && !uniform) {
      return Fail(ENOTTY);
    }
    switch (request) {
    case CDROM_DRIVE_STATUS:
      return trayOpen       ? CDS_TRAY_OPEN
             : notReady     ? CDS_DRIVE_NOT_READY
             : disc.empty() ? CDS_NO_DISC
                            : CDS_DISC_OK;
    case CDROM_MEDIA_CHANGED: {
      int changed = mediaChanged ? 1 : 0;
      mediaChanged = false;
      return changed;
    }
    case CDROM_SET_OPTIONS:
      options |= (unsigned)value;
      return (int)options;
    case CDROM_CLEAR_OPTIONS:
      options &= ~(unsigned)value;
      return (int)options;
    case CDROM_LOCKDOOR:
      if (!lockable) {
        return Fail(EOPNOTSUPP);
      }
      keepLocked = doorLocked = value != 0;
      return 0;
    case CDROM_DISC_STATUS:
      return HasDisc() ? discStatus : CDS_NO_DISC;
    case CDROMEJECT:
      if (useCount + hostUsers != 1 || keepLocked) {
        return Fail(EBUSY);
      }
      doorLocked = false;
      trayOpen = true;
      mediaChanged = mediaChanged || !disc.empty();
      return 0;
    case CDROMCLOSETRAY:
      if (trayOpen && !disc.empty()) {
        mediaChanged = true;
      }
      trayOpen = false;
      return 0;
    case SG_IO:
      return SgIo(static_cast<struct sg_io_hdr *>(arg));
    case CDROM_SEND_PACKET:
      return SendPacket(static_cast<struct cdrom_generic_command *>(arg));
    default:
      break;
    }
    if (!HasDisc()) {
      return Fail(ENOMEDIUM);
    }
    switch (request) {
    case CDROMREADTOCHDR: {
      struct cdrom_tochdr *h = static_cast<struct cdrom_tochdr *>(arg);
      h->cdth_trk0 = 1;
      h->cdth_trk1 = 1;
      return 0;
    }
    case CDROMREADTOCENTRY: {
      struct cdrom_tocentry *e = static_cast<struct cdrom_tocentry *>(arg);
      if (e->cdte_track != 1 && e->cdte_track != CDROM_LEADOUT) {
        return Fail(EINVAL);
      }
      e->cdte_adr = 1;
      e->cdte_ctrl = 4;
      Address(e->cdte_track == 1 ? 0 : Blocks(), e->cdte_format, &e->cdte_addr);
      return 0;
    }
    case CDROMMULTISESSION: {
      struct cdrom_multisession *m = static_cast<struct cdrom_multisession *>(arg);
      m->xa_flag = 0;
      Address(0, m->addr_format, &m->addr);
      return 0;
    }
    case CDROMSUBCHNL: {
      struct cdrom_subchnl *s = static_cast<struct cdrom_subchnl *>(arg);
      s->cdsc_audiostatus = (uint8_t)audioStatus;
      s->cdsc_adr = 1;
      s->cdsc_ctrl = 4;
      s->cdsc_trk = 1;
      s->cdsc_ind = 1;
      Address(position, s->cdsc_format, &s->cdsc_absaddr);
      Address(position, s->cdsc_format, &s->cdsc_reladdr);
      return 0;
    }
    case CDROMPLAYMSF:
      if (discStatus != CDS_AUDIO && discStatus != CDS_MIXED) {
        return Fail(EIO);
      }
      audioStatus = CDROM_AUDIO_PLAY;
      return 0;
    case CDROMPAUSE:
      if (audioStatus != CDROM_AUDIO_PLAY) {
        return Fail(EIO);
      }
      audioStatus = CDROM_AUDIO_PAUSED;
      return 0;
    case CDROMRESUME:
      if (audioStatus != CDROM_AUDIO_PAUSED) {
        return Fail(EIO);
      }
      audioStatus = CDROM_AUDIO_PLAY;
      return 0;
    case CDROMSTOP:
      audioStatus = CDROM_AUDIO_NO_STATUS;
      return 0;
    case CDROMREADAUDIO: {
      struct cdrom_read_audio *r = static_cast<struct cdrom_read_audio *>(arg);
      for (int f = 0; f < r->nframes; f++) {
        memset(r->buf + f * 2352, (int)((r->addr.lba + f) & 0xFF), 2352);
      }
      return 0;
    }
    default:
      return Fail(ENOTTY);
    }
  }

 private:
  static int Fail(int err) {
    errno = err;
    return -1;
  }

  static bool IsUniformOnly(unsigned long request) {
    switch (request) {
    case CDROM_DRIVE_STATUS:
    case CDROM_MEDIA_CHANGED:
    case CDROM_SET_OPTIONS:
    case CDROM_CLEAR_OPTIONS:
    case CDROM_LOCKDOOR:
    case CDROM_DISC_STATUS:
      return true;
    default:
      return false;
    }
  }

  static void Address(uint32_t block, uint8_t format, union cdrom_addr *addr) {
    if (format == CDROM_MSF) {
      uint32_t frames = block + 150;
      addr->msf.minute = (uint8_t)(frames / 4500);
      addr->msf.second = (uint8_t)(frames % 4500 / 75);
      addr->msf.frame = (uint8_t)(frames % 75);
    } else {
      addr->lba = (int)block;
    }
  }

  bool ReadDisc(uint64_t offset, uint8_t *buf, uint64_t length) const {
    int fd = open(disc.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    ssize_t n = pread(fd, buf, length, (off_t)offset);
    close(fd);
    return n == (ssize_t)length;
  }

  // Runs a command the way the drive would: the sense it answers (empty when
  // it succeeded) and the bytes it moved.
  std::vector<uint8_t> Execute(const uint8_t *cdb, uint8_t *data, uint32_t length, bool toDevice,
                               uint32_t *moved) {
    lastCdb.assign(cdb, cdb + 12);
    *moved = 0;
    auto sense = [](uint8_t key, uint8_t asc) {
      std::vector<uint8_t> s(18, 0);
      s[0] = 0x70;
      s[2] = key;
      s[7] = 10;
      s[12] = asc;
      return s;
    };
    switch (cdb[0]) {
    case 0x00:
      return HasDisc() ? std::vector<uint8_t>() : sense(0x02, 0x3A);
    case 0x1E:
      doorLocked = (cdb[4] & 1) != 0;
      return {};
    case 0x28: {
      if (!HasDisc()) {
        return sense(0x02, 0x3A);
      }
      uint64_t lba = (uint64_t)cdb[2] << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
      uint32_t bytes = (uint32_t)(cdb[7] << 8 | cdb[8]) * 2048;
      if (bytes > length || !ReadDisc(lba * 2048, data, bytes)) {
        return sense(0x05, 0x21);
      }
      *moved = bytes;
      return {};
    }
    default:
      if (toDevice) {
        written.assign(data, data + length);
        *moved = length;
        return {};
      }
      return sense(0x05, 0x20);
    }
  }

  int SgIo(struct sg_io_hdr *sg) {
    if (sg->interface_id != 'S') {
      return Fail(ENOSYS);
    }
    uint8_t *data = static_cast<uint8_t *>(sg->dxferp);
    if (!packets.empty()) {
      PacketAnswer a = packets.front();
      packets.pop_front();
      lastCdb.assign(sg->cmdp, sg->cmdp + sg->cmd_len);
      if (a.err != 0) {
        return Fail(a.err);
      }
      CopyOut(a.data, data, sg->dxfer_len);
      CopySense(a.sense, sg->sbp, sg->mx_sb_len, &sg->sb_len_wr);
      sg->resid = a.resid;
      sg->host_status = (unsigned short)a.hostStatus;
      sg->driver_status = (unsigned short)a.driverStatus;
      return 0;
    }
    uint32_t moved = 0;
    std::vector<uint8_t> s = Execute(sg->cmdp, data, sg->dxfer_len,
                                     sg->dxfer_direction == SG_DXFER_TO_DEV, &moved);
    sg->resid = (int)(sg->dxfer_len - moved);
    if (!s.empty()) {
      sg->status = 2; // check condition
      sg->driver_status = 0x08;
      CopySense(s, sg->sbp, sg->mx_sb_len, &sg->sb_len_wr);
    }
    return 0;
  }

  int SendPacket(struct cdrom_generic_command *cgc) {
    uint8_t *sense = reinterpret_cast<uint8_t *>(cgc->sense);
    if (!packets.empty()) {
      PacketAnswer a = packets.front();
      packets.pop_front();
      lastCdb.assign(cgc->cmd, cgc->cmd + 12);
      CopyOut(a.data, cgc->buffer, cgc->buflen);
      CopyOut(a.sense, sense, 64);
      cgc->stat = a.stat;
      if (a.buflen >= 0) {
        cgc->buflen = (unsigned)a.buflen;
      }
      return a.err != 0 ? Fail(a.err) : 0;
    }
    uint32_t moved = 0;
    std::vector<uint8_t> s = Execute(cgc->cmd, cgc->buffer, cgc->buflen,
                                     cgc->data_direction == CGC_DATA_WRITE, &moved);
    cgc->buflen -= moved; // the residual, as kernels from 2.6 on leave it
    if (!s.empty()) {
      CopyOut(s, sense, 64);
      cgc->stat = 2;
      return Fail(EIO);
    }
    return 0;
  }

  // At most max bytes of bytes into dst (which may be absent); the count copied.
  static size_t CopyOut(const std::vector<uint8_t> &bytes, void *dst, size_t max) {
    size_t n = std::min(bytes.size(), max);
    if (dst != nullptr && n > 0) {
      memcpy(dst, bytes.data(), n);
    }
    return n;
  }
  static void CopySense(const std::vector<uint8_t> &s, unsigned char *sbp, unsigned char max,
                        unsigned char *written) {
    *written = (unsigned char)CopyOut(s, sbp, max);
  }
};

// The drives of a test: each one a fake device node and a target of the
// "FakeCdrom" I/O manager back end, while this object lives (the I/O manager
// must be initialised first, and stays so until this object is gone).
class FakeDrives {
 public:
  FakeDrives() {
    Current() = this;
    AIOMgrInt_RegisterBackend(&Backend());
  }
  ~FakeDrives() {
    AIOMgrInt_UnregisterBackend(&Backend());
    Current() = nullptr;
  }
  FakeDrives(const FakeDrives &) = delete;
  FakeDrives &operator=(const FakeDrives &) = delete;

  FakeDrive &Add(const std::string &node, unsigned minor = 0) {
    drives_.emplace_back(node);
    FakeDrive *drive = &drives_.back();
    nodes.Device(node, S_IFBLK, 11, minor).ioctl = [drive](unsigned long request, void *arg) {
      return drive->Request(request, arg);
    };
    return *drive;
  }

  hostDeviceNodeTest::FakeNodes nodes;
  // Completions of queued reads and of requests with a callback wait for the
  // handle to be polled (or closed) instead of running inside the call.
  bool deferCompletions = false;
  size_t Pending() const { return pending_.size(); }
  int OpenHandles() const { return openHandles_; }

 private:
  struct HandlePriv {
    FakeDrive *drive;
    bool blocking;
  };
  struct Completion {
    AIOMgrHandle *handle;
    AIOMgrCallback callback;
    void *data;
    void *token;
    uint64 bytes;
    AIOMgrError err;
  };

  static FakeDrives *&Current() {
    static FakeDrives *current = nullptr;
    return current;
  }
  static HandlePriv *Priv(AIOMgrHandle *handle) { return static_cast<HandlePriv *>(handle->priv); }
  static AIOMgrError Errno(int err) { return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)err); }

  AIOMgrError Finish(AIOMgrHandle *handle, AIOMgrError err, uint64 bytes, void *token,
                     AIOMgrCallback callback, void *data) {
    if (callback == NULL) {
      return err;
    }
    if (deferCompletions) {
      pending_.push_back(Completion{handle, callback, data, token, bytes, err});
    } else {
      callback(data, token, bytes, err);
    }
    return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
  }

  // Runs the held completions of one handle; TRUE when there were any.
  bool RunPending(AIOMgrHandle *handle) {
    bool ran = false;
    for (;;) {
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [handle](const Completion &c) { return c.handle == handle; });
      if (it == pending_.end()) {
        return ran;
      }
      Completion c = *it;
      pending_.erase(it);
      c.callback(c.data, c.token, c.bytes, c.err);
      ran = true;
    }
  }

  static void Sizes(size_t *globalSize, size_t *handleSize) {
    *globalSize = 0;
    *handleSize = sizeof(HandlePriv);
  }
  static Bool Init(AIOMgrRegistration *) { return TRUE; }
  static void Exit(AIOMgrRegistration *) {}
  static AIOMgrError Open(AIOMgrRegistration *, AIOMgrHandle *handle, const char *path,
                          uint32 access, int) {
    FakeDrives *self = Current();
    FakeDrive *drive = nullptr;
    for (FakeDrive &d : self->drives_) {
      if (d.node == path) {
        drive = &d;
      }
    }
    if (drive == nullptr) {
      return Errno(ENOENT);
    }
    bool blocking = (access & AccessNonBlocking) == 0;
    if (drive->Open(blocking) != 0) {
      return Errno(errno);
    }
    *Priv(handle) = HandlePriv{drive, blocking};
    self->openHandles_++;
    return 0;
  }
  static void Close(AIOMgrHandle *handle) {
    FakeDrives *self = Current();
    self->RunPending(handle);
    Priv(handle)->drive->Close(Priv(handle)->blocking);
    self->openHandles_--;
  }
  static AIOMgrError Queue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                           Bool write, uint64 offset, uint64 length, void *token,
                           AIOMgrCallback callback, void *data) {
    AIOMgrError err = 0;
    if (write) {
      err = Errno(EROFS);
    } else if (Priv(handle)->drive->Read(offset, entries, numEntries, length) != 0) {
      err = Errno(errno);
    }
    return Current()->Finish(handle, err, AIOMGR_SUCCEEDED(err) ? length : 0, token, callback,
                             data);
  }
  static AIOMgrError Ioctl(AIOMgrHandle *handle, unsigned long request, void *arg, void *token,
                           AIOMgrCallback callback, void *data) {
    int ret = Priv(handle)->drive->Request(request, arg);
    AIOMgrError err = ret < 0 ? Errno(errno) : AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, (uint32)ret);
    // As the built-in back ends: no byte count for a device request.
    return Current()->Finish(handle, err, 0, token, callback, data);
  }
  static Bool Poll(AIOMgrHandle *handle, void *, void *) { return Current()->RunPending(handle); }
  static AIOMgrError GetSize(AIOMgrHandle *handle, uint64 *size) {
    *size = (uint64)Priv(handle)->drive->Blocks() * 2048;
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

  std::list<FakeDrive> drives_;
  std::deque<Completion> pending_;
  int openHandles_ = 0;
};

} // namespace cdromTest
