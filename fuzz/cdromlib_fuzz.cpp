// Commands a guest sends to a CD-ROM (the 12-byte command blocks of the remote
// device protocol), run on no device, on an image file, and on the fake host
// drive both emulated and raw, with the drive's disc, tray and clock changed
// between commands. The input is a list of 16-byte records: the target and the
// raw direction (byte 0), the drive's events and the seconds the clock moves
// (byte 1), the data length (bytes 2-3, little-endian; 0xFFFF stands for -1,
// others are cut to 8192), then the command block. Every command is answered
// exactly once, within a data buffer of exactly its length.
#include <cstring>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromFakeDriveTestInt.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/user/msgInt.h"

namespace {

const size_t kRecord = 16;
const size_t kMaxRecords = 64;
const int32 kMaxDataLen = 8192;
const uint32 kImageBlocks = 24;
const char *const kNode = "/dev/fakecd0";

uint32 cdromFuzzNow = 0;

uint32 CdromFuzzClock(void) {
  return cdromFuzzNow;
}

void CdromFuzzPost(MsgSeverity, const char *, const char *) {}

int CdromFuzzHint(const char *, int, Bool *showAgain) {
  *showAgain = TRUE;
  return MSG_HINT_RESULT_OK;
}

void CdromFuzzEvents(cdromTest::FakeDrive &drive, const std::string &image, uint8 events) {
  if (events & 1) {
    if (drive.disc.empty()) {
      drive.InsertDisc(image);
    } else {
      drive.RemoveDisc();
    }
  }
  if (events & 2) {
    drive.trayOpen = !drive.trayOpen;
  }
  if (events & 4) {
    drive.mediaChanged = true;
  }
  if (events & 8) {
    drive.hostUsers = drive.hostUsers == 0 ? 1 : 0;
  }
  cdromFuzzNow += events >> 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch scratch;
  std::string blocks;
  for (uint32 b = 0; b < kImageBlocks; b++) {
    blocks += std::string(CDROM_BLOCK_SIZE, (char)b);
  }
  std::string image = scratch.Write("disc.iso", blocks.data(), blocks.size());

  MsgCallbacks quiet = *MsgConsoleCallbacks();
  quiet.post = CdromFuzzPost;
  quiet.postList = CdromFuzzPost;
  quiet.hint = CdromFuzzHint;
  quiet.hintList = CdromFuzzHint;
  Msg_SetCallbacks(&quiet);
  FUZZ_CHECK(AIOMgr_Init());
  CDROMInt_Reset();
  cdromFuzzNow = 1000;
  CDROMInt_SetClock(CdromFuzzClock);
  {
    cdromTest::FakeDrives drives;
    cdromTest::FakeDrive &drive = drives.Add(kNode);
    drive.disc = image;
    CDROMConfig config = cdromTest::Config();
    config.trace = 1;
    config.dumpInBytes = 200;
    CDROM_Init(&config);
    CDROMDevice *devices[4] = {nullptr, nullptr, nullptr, nullptr};
    FUZZ_CHECK(CDROM_Connect(image.c_str(), TRUE, FALSE, FALSE, FALSE, &devices[1]) ==
               CDROM_CONNECTED);
    FUZZ_CHECK(CDROM_Connect(kNode, FALSE, FALSE, FALSE, FALSE, &devices[2]) == CDROM_CONNECTED);
    FUZZ_CHECK(CDROM_Connect(kNode, FALSE, TRUE, FALSE, FALSE, &devices[3]) == CDROM_CONNECTED);

    for (size_t at = 0; at + kRecord <= size && at / kRecord < kMaxRecords; at += kRecord) {
      const uint8_t *r = data + at;
      CDROMDevice *dev = devices[r[0] & 3];
      uint32 direction = (r[0] >> 3) & 3;
      if (dev == devices[3]) {
        dev->useSgIo = (r[0] & 4) != 0;
      }
      CdromFuzzEvents(drive, image, r[1]);
      uint32 length = (uint32)r[2] | (uint32)r[3] << 8;
      int32 dataLen = length == 0xFFFF ? -1 : std::min<int32>((int32)length, kMaxDataLen);
      cdromTest::Answer a = cdromTest::Command(dev, cdromTest::Hex(r + 4, CDROM_CDB_LEN), dataLen,
                                               direction == 0 ? 7 : direction);
      FUZZ_CHECK(a.calls == 1);
    }

    for (CDROMDevice *&dev : devices) {
      FUZZ_CHECK(CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE_ALL) == CDROM_DISCONNECTED);
    }
    FUZZ_CHECK(drives.OpenHandles() == 0);
  }
  CDROMInt_SetClock(NULL);
  CDROMInt_Reset();
  AIOMgr_Exit();
  Msg_SetCallbacks(MsgConsoleCallbacks());
  fuzz::EndInput();
  return 0;
}
