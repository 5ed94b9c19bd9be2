// cdromlib-run: runs one command on an image file or on the fake drive and
// prints what the library answered, so that other tools (the sg3-utils
// decoders) can read the answer:
//
//   cdromlib-run (--image FILE | --drive FILE | --empty-drive) [--raw] [--sgio]
//                [--len N] [--dir N] [--sense KEY/ASC/ASCQ] CDB-BYTE...
//
// The result code, the sense, the count and the data length come first as
// "# " comment lines, then the data bytes as hex, 16 a line: the bytes the
// count names, or for a command that sets no count and has no sense, the data
// length's. Built with the tests, never installed. Exit status 0 once the
// command was answered, 1 for a bad command line or a device that does not
// connect (its messages on standard error).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromFakeDriveTestInt.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

namespace {

const char *const kDriveNode = "/dev/fakecd0";

int Usage() {
  fprintf(stderr, "usage: cdromlib-run (--image FILE | --drive FILE | --empty-drive) [--raw] "
                  "[--sgio] [--len N] [--dir N] [--sense KEY/ASC/ASCQ] CDB-BYTE...\n");
  return 1;
}

// Messages go to standard error, away from the answer.
void PostToStderr(MsgSeverity, const char *text, const char *) {
  fprintf(stderr, "%s\n", text);
}
int HintToStderr(const char *text, int, Bool *) {
  fprintf(stderr, "%s\n", text);
  return MSG_HINT_RESULT_OK;
}

} // namespace

int main(int argc, char **argv) {
  std::string image;
  std::string disc;
  bool drive = false;
  bool raw = false;
  bool sgIo = false;
  int32 dataLen = 255;
  uint32 direction = CDROM_DIR_READ;
  CDROMStatus preset = {};
  std::string cdb;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool more = i + 1 < argc;
    if (arg == "--image" && more) {
      image = argv[++i];
    } else if (arg == "--drive" && more) {
      drive = true;
      disc = argv[++i];
    } else if (arg == "--empty-drive") {
      drive = true;
    } else if (arg == "--raw") {
      raw = true;
    } else if (arg == "--sgio") {
      sgIo = true;
    } else if (arg == "--len" && more) {
      dataLen = atoi(argv[++i]);
    } else if (arg == "--dir" && more) {
      direction = (uint32)atoi(argv[++i]);
    } else if (arg == "--sense" && more) {
      unsigned key = 0, asc = 0, ascq = 0;
      if (sscanf(argv[++i], "%x/%x/%x", &key, &asc, &ascq) != 3) {
        return Usage();
      }
      preset.senseKey = (uint8)key;
      preset.asc = (uint8)asc;
      preset.ascq = (uint8)ascq;
    } else if (arg.compare(0, 2, "--") == 0) {
      return Usage();
    } else {
      cdb += arg + " ";
    }
  }
  if ((image.empty() == !drive) || cdromTest::Bytes(cdb).empty() || dataLen > 1 << 20) {
    return Usage();
  }

  MsgCallbacks callbacks = *MsgConsoleCallbacks();
  callbacks.post = PostToStderr;
  callbacks.postList = PostToStderr;
  callbacks.hint = HintToStderr;
  callbacks.hintList = HintToStderr;
  Msg_SetCallbacks(&callbacks);
  Msg_SetInteractive(FALSE);
  Warning_SetLogOnly(TRUE);
  if (!AIOMgr_Init()) {
    fprintf(stderr, "cdromlib-run: the I/O manager did not start\n");
    return 1;
  }
  int status = 1;
  {
    std::unique_ptr<cdromTest::FakeDrives> drives;
    if (drive) {
      drives.reset(new cdromTest::FakeDrives());
      drives->Add(kDriveNode).disc = disc;
    }
    CDROMConfig config = cdromTest::Config(cdromTest::FakeBackendName());
    config.useSgIo = sgIo;
    CDROM_Init(&config);
    CDROMDevice *dev = nullptr;
    const char *path = drive ? kDriveNode : image.c_str();
    if (CDROM_Connect(path, !drive, raw, FALSE, FALSE, &dev) != CDROM_CONNECTED) {
      fprintf(stderr, "cdromlib-run: cannot connect '%s': %s\n", path, Msg_GetMessages());
    } else {
      cdromTest::Answer a = cdromTest::Command(dev, cdb, dataLen, direction, preset);
      printf("# result %d\n# sense %s\n# count %u\n# length %d\n", a.result, a.Sense().c_str(),
             a.status.count, a.dataLen);
      size_t shown = a.status.count > 0                        ? a.status.count
                     : a.status.senseKey == 0 && a.dataLen > 0 ? (size_t)a.dataLen
                                                               : 0;
      shown = std::min(shown, a.data.size());
      for (size_t at = 0; at < shown; at += 16) {
        printf("%s\n",
               cdromTest::Hex(a.data.data() + at, std::min<size_t>(16, shown - at)).c_str());
      }
      CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE_ALL);
      status = a.calls == 1 ? 0 : 1;
    }
  }
  CDROMInt_Reset();
  AIOMgr_Exit();
  return status;
}
