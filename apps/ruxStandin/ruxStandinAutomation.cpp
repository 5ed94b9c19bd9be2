// The stand-in's automation side. With --automation (the system's run
// directory) or --automation-dir=DIR (entries in DIR, for tests that move the
// run directory), it makes a private folder with the socket
// "testAutomation-fd", links the run-directory entry of its configuration path
// (named as lib/connect names it) to that folder, sends its 4-byte pid on every
// connection, and takes the descriptor handed over on it as a message channel.
// Each request on a channel is logged ("request <ms> op <op> options <options>
// body <hex>") and answered with a 43-byte reply that echoes its cookie and its
// word at offset 31. A power off (1) or suspend (3) sets "execState" over the
// VMDB pipe, replies, then closes the channel, removes the link and ends the
// stand-in (unless its reply flags keep the channel); a reset (2) keeps
// everything.
// Once it listens it prints "automation listening" on its standard output.
//
// Controls (before "-@"):
//   --automation-only               serve only the automation socket (no host)
//   --automation-no-pid             never send the pid
//   --automation-bad-magic          send a copy with a wrong magic before each reply
//   --automation-unknown-cookie     send a copy with a cookie nobody sent first
//   --automation-late=OP            hold the reply to OP until a later request
//                                   has been answered
//   --automation-close-before-reply=OP  close the channel on OP, unanswered
//   --automation-huge-length        announce a body of 0xFFFFFFF0 bytes in each reply
//   --automation-error=OP:CODE      answer OP with that error
//   --automation-reply-flags=OP:F   answer OP with those reply flags
//   --automation-reply-body=OP:TEXT answer OP with TEXT as the reply's body
//   --automation-reply-hex=OP:HEX   answer OP with those bytes as the reply's body
//   --automation-reply-delay=OP:MS  answer OP only after MS milliseconds
//                                   (guest tools that become ready late)
//   --automation-disk=NAME:CAPACITY:SECOND:TYPE[:HOSTDEV]
//                                   describe the disk NAME ("ide0:0") to a
//                                   disk description request (47): the two
//                                   sizes, the disk library create type and
//                                   the host device; a name without one of
//                                   these is answered with error 3
#include "apps/ruxStandin/ruxStandinAutomation.h"
#include "apps/ruxStandin/ruxStandinSnapshot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/connect/cnxUnix.h"
#include "lib/misc/waitUntil.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/testing/hexBytes.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbPoll.h"

namespace {

#define RUX_AUTOMATION_SOCKET "testAutomation-fd"
#define RUX_AUTOMATION_ONLY_MS 120000
#define RUX_AUTOMATION_IO_MS 5000
// Taken through the snapshot library; 39, the disk combination, answers 0.
#define RUX_AUTOMATION_OP_TAKE_SNAPSHOT 38

struct AutomationChannel {
  int fd;
  QuillonMsgReader reader;
  uint32 have; // bytes of what the reader wants that have arrived
};

struct HeldReply {
  int fd;
  std::string reply;
};

struct Automation {
  RuxStandinAutomationEnv env;
  bool only = false;
  bool noPid = false;
  bool badMagic = false;
  bool unknownCookie = false;
  bool hugeLength = false;
  std::map<uint32, uint32> late;
  std::map<uint32, uint32> closeBeforeReply;
  std::map<uint32, uint32> error;
  std::map<uint32, uint32> replyFlags;
  std::map<uint32, std::string> replyBody;
  std::map<uint32, uint32> replyDelay;
  std::map<std::string, std::string> disks; // device name: its description body
  int listenFd = -1;
  std::vector<int> connections; // sent the pid, awaiting a descriptor
  std::vector<AutomationChannel *> channels;
  std::vector<HeldReply> held;
  bool done = false; // a power off or suspend was served
};

Automation *automation = nullptr;

// What the exit and signal clean-up removes; fixed buffers, so that a signal
// handler may use them.
char cleanEntry[PATH_MAX];
char cleanSocket[PATH_MAX];
char cleanFolder[PATH_MAX];

void AutomationLog(const std::string &line) {
  if (automation == nullptr || automation->env.logPath.empty()) {
    return;
  }
  FILE *f = fopen(automation->env.logPath.c_str(), "a");
  if (f != nullptr) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

void AutomationRemoveEntry() {
  if (cleanEntry[0] != '\0') {
    unlink(cleanEntry);
    cleanEntry[0] = '\0';
  }
}

void AutomationCleanUp() {
  AutomationRemoveEntry();
  if (cleanSocket[0] != '\0') {
    unlink(cleanSocket);
    cleanSocket[0] = '\0';
  }
  if (cleanFolder[0] != '\0') {
    rmdir(cleanFolder);
    cleanFolder[0] = '\0';
  }
}

void AutomationOnSignal(int sig) {
  AutomationCleanUp();
  signal(sig, SIG_DFL);
  raise(sig);
}

// "OP:VALUE" or "OP" into the map (value 1 without one).
void AutomationParseOp(const std::string &v, std::map<uint32, uint32> *into) {
  size_t colon = v.find(':');
  uint32 op = (uint32)strtoul(v.c_str(), nullptr, 0);
  (*into)[op] = colon == std::string::npos ? 1 : (uint32)strtoul(v.c_str() + colon + 1, nullptr, 0);
}

// Writes all of data within the time limit.
bool AutomationWrite(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    if (WaitUntil_Fd(fd, POLLOUT, RUX_AUTOMATION_IO_MS, nullptr) != 1) {
      return false;
    }
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
    done += n > 0 ? (size_t)n : 0;
  }
  return true;
}

void AutomationOnReadable(UPtr data);

void AutomationWatch(int fd) {
  if (!automation->only) {
    VmdbPoll *p = automation->env.poll;
    p->addCallback(p, VMDB_POLL_READ, AutomationOnReadable, (UPtr)fd, fd);
  }
}

void AutomationUnwatch(int fd) {
  if (!automation->only) {
    VmdbPoll *p = automation->env.poll;
    p->removeCallback(p, VMDB_POLL_READ, AutomationOnReadable, (UPtr)fd);
  }
}

void AutomationCloseChannel(AutomationChannel *ch, const char *why) {
  AutomationLog(std::string("automation channel closed ") + why);
  AutomationUnwatch(ch->fd);
  close(ch->fd);
  for (size_t i = 0; i < automation->held.size();) {
    if (automation->held[i].fd == ch->fd) {
      automation->held.erase(automation->held.begin() + (long)i);
    } else {
      i++;
    }
  }
  QuillonMsgReader_Destroy(&ch->reader);
  for (size_t i = 0; i < automation->channels.size(); i++) {
    if (automation->channels[i] == ch) {
      automation->channels.erase(automation->channels.begin() + (long)i);
      break;
    }
  }
  delete ch;
}

// The VM's state as the host sees it, set over the VMDB pipe.
void AutomationSetExecState(const char *state) {
  VmdbCtx *ctx = automation->env.ctx;
  Vmdb_BeginTransaction(ctx);
  Vmdb_Set(ctx, (automation->env.vmNode + "rux/execState/val/").c_str(), state);
  VmdbResult r = Vmdb_EndTransaction(ctx, TRUE);
  if (!automation->only) {
    VmdbCnx_Flush(Vmdb_GetDb(ctx), nullptr);
  }
  AutomationLog(std::string("automation execState ") + state +
                (r < 0 ? " failed " + std::to_string(r) : ""));
}

// The disk description request and its reply body: capacity (8 bytes),
// second size (8), create type (4), 0 (4), the host device and its NUL.
const uint32 kAutomationDiskInfo = 47;

void AutomationPut(std::string *out, uint64 value, int bytes) {
  for (int i = 0; i < bytes; i++) {
    out->push_back((char)((value >> (8 * i)) & 0xff));
  }
}

// "NAME:CAPACITY:SECOND:TYPE[:HOSTDEV]" of --automation-disk.
void AutomationParseDisk(const std::string &v, std::map<std::string, std::string> *disks) {
  std::vector<std::string> parts;
  size_t from = 0;
  // The name holds a ":" itself ("ide0:0").
  for (size_t at = v.find(':'); at != std::string::npos; at = v.find(':', from)) {
    parts.push_back(v.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(v.substr(from));
  if (parts.size() < 5) {
    return;
  }
  std::string body;
  AutomationPut(&body, strtoull(parts[2].c_str(), nullptr, 0), 8);
  AutomationPut(&body, strtoull(parts[3].c_str(), nullptr, 0), 8);
  AutomationPut(&body, strtoul(parts[4].c_str(), nullptr, 0), 4);
  AutomationPut(&body, 0, 4);
  if (parts.size() > 5) {
    body += parts[5];
  }
  body.push_back('\0');
  (*disks)[parts[0] + ":" + parts[1]] = body;
}

// The device name of a disk description request: 0, its length, the name.
std::string AutomationDiskName(const uint8 *body, uint32 len) {
  uint32 nameLength = 0;
  if (!QuillonMsg_GetUint32(body, len, 4, &nameLength) || nameLength > len ||
      len - nameLength < 8) {
    return "";
  }
  return std::string(reinterpret_cast<const char *>(body) + 8, nameLength);
}

// One request read whole: answer it as the controls say. FALSE when the
// channel is gone.
bool AutomationServe(AutomationChannel *ch, const uint8 *msg, uint32 len) {
  Automation &a = *automation;
  const QuillonMsgRequest &req = ch->reader.request;
  AutomationLog("request " + std::to_string(WaitUntil_NowMs()) + " op " + std::to_string(req.op) +
                " options " + std::to_string(req.options) + " body " +
                qtest::ToHex(msg + QUILLONMSG_REQUEST_LENGTH, len - QUILLONMSG_REQUEST_LENGTH));
  if (a.closeBeforeReply.count(req.op) != 0) {
    AutomationCloseChannel(ch, "before reply");
    return false;
  }
  uint32 error = a.error.count(req.op) != 0 ? a.error[req.op] : 0;
  if (req.op == RUX_AUTOMATION_OP_TAKE_SNAPSHOT && a.error.count(req.op) == 0) {
    error = RuxStandinSnapshot_TakeRequest(a.env.cfgPath, msg + QUILLONMSG_REQUEST_LENGTH,
                                           len - QUILLONMSG_REQUEST_LENGTH, AutomationLog);
  }
  uint32 flags = a.replyFlags.count(req.op) != 0 ? a.replyFlags[req.op] : 0;
  uint32 size = 0;
  std::string body = a.replyBody.count(req.op) != 0 && error == 0 ? a.replyBody[req.op] : "";
  if (req.op == kAutomationDiskInfo && !a.disks.empty() && a.replyBody.count(req.op) == 0 &&
      error == 0) {
    std::string name = AutomationDiskName(msg + QUILLONMSG_REQUEST_LENGTH,
                                          len - QUILLONMSG_REQUEST_LENGTH);
    if (a.disks.count(name) != 0) {
      body = a.disks[name];
    } else {
      error = 3;
    }
  }
  char *r = QuillonMsg_NewReply(msg, error, 0, 0, (uint32)body.size(),
                                body.empty() ? nullptr : body.data(), &size);
  QuillonMsg_PutUint32(r, size, QUILLONMSG_OFF_REPLY_FLAGS, flags);
  if (a.hugeLength) {
    QuillonMsg_PutUint32(r, size, QUILLONMSG_OFF_BODY_LENGTH, 0xFFFFFFF0u);
  }
  std::string reply(r, size);
  free(r);
  std::string out;
  if (a.badMagic) {
    std::string bad = reply;
    bad[0] ^= 0x5a;
    out += bad;
  }
  if (a.unknownCookie) {
    std::string other = reply;
    QuillonMsg_PutUint32(&other[0], other.size(), QUILLONMSG_OFF_REPLY_COOKIE,
                         req.cookie ^ 0x5a5a0000u);
    out += other;
  }
  out += reply;
  // The state first, so that whoever hears the reply finds it set.
  bool power = (req.op == 1 || req.op == 3) && error == 0;
  if (power) {
    if (req.op == 3 && !a.only && a.env.writeSuspendState != nullptr) {
      a.env.writeSuspendState();
    }
    AutomationSetExecState(req.op == 1 ? "poweredOff" : "suspended");
  }
  if (a.replyDelay.count(req.op) != 0) {
    poll(nullptr, 0, (int)a.replyDelay[req.op]);
  }
  if (a.late.count(req.op) != 0) {
    AutomationLog("automation reply held op " + std::to_string(req.op));
    a.held.push_back({ch->fd, out});
    return true;
  }
  bool sent = AutomationWrite(ch->fd, out);
  AutomationLog("automation reply op " + std::to_string(req.op) + " error " +
                std::to_string(error) + (sent ? "" : " unsent"));
  // The replies held for a later one go now.
  std::vector<HeldReply> held;
  held.swap(a.held);
  for (const HeldReply &h : held) {
    AutomationWrite(h.fd, h.reply);
    AutomationLog("automation held reply sent");
  }
  if (!sent) {
    AutomationCloseChannel(ch, "on a failed write");
    return false;
  }
  if (power) {
    if ((flags & QUILLONMSG_REPLY_KEEP_CHANNEL) == 0) {
      AutomationCloseChannel(ch, "after power off");
      AutomationRemoveEntry();
      a.done = true;
      if (a.env.quit != nullptr) {
        *a.env.quit = true;
      }
      return false;
    }
  }
  return true;
}

// Bytes on a channel: as many as its reader wants, message by message.
void AutomationReadChannel(AutomationChannel *ch) {
  for (;;) {
    uint8 *buf;
    uint32 want;
    QuillonMsgReader_Want(&ch->reader, &buf, &want);
    ssize_t n = recv(ch->fd, buf + ch->have, want - ch->have, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      AutomationCloseChannel(ch, "by the peer");
      return;
    }
    if (n < 0) {
      return;
    }
    ch->have += (uint32)n;
    if (ch->have < want) {
      continue;
    }
    ch->have = 0;
    QuillonMsgReadResult res = QuillonMsgReader_Got(&ch->reader);
    if (res == QUILLONMSG_READ_MORE) {
      continue;
    }
    if (res == QUILLONMSG_READ_TOO_LONG) {
      AutomationCloseChannel(ch, "on a body too long");
      return;
    }
    if (res == QUILLONMSG_READ_DROPPED) {
      AutomationLog("automation request dropped");
    } else {
      uint32 len;
      const uint8 *msg = QuillonMsgReader_Message(&ch->reader, &len);
      if (!AutomationServe(ch, msg, len)) {
        return;
      }
    }
    QuillonMsgReader_Next(&ch->reader);
  }
}

void AutomationCloseConnection(int fd) {
  AutomationUnwatch(fd);
  close(fd);
  for (size_t i = 0; i < automation->connections.size(); i++) {
    if (automation->connections[i] == fd) {
      automation->connections.erase(automation->connections.begin() + (long)i);
      break;
    }
  }
}

// A connection that sent something: the descriptor handed over, with the
// record of strings behind it, or its end.
void AutomationReadConnection(int fd) {
  int passed = CnxUnix_ReceiveFd(fd);
  if (passed == -EAGAIN) {
    return;
  }
  if (passed < 0) {
    AutomationLog("automation connection closed");
    AutomationCloseConnection(fd);
    return;
  }
  char byte;
  // The five strings behind it, each with its NUL.
  std::string strings;
  int nuls = 0;
  while (nuls < 5 && strings.size() < 1024 &&
         WaitUntil_Fd(fd, POLLIN, RUX_AUTOMATION_IO_MS, nullptr) == 1 && read(fd, &byte, 1) == 1) {
    nuls += byte == '\0';
    strings += byte == '\0' ? '|' : byte;
  }
  AutomationLog("automation channel " + strings);
  AutomationCloseConnection(fd);
  AutomationChannel *ch = new AutomationChannel();
  ch->fd = passed;
  ch->have = 0;
  QuillonMsgReader_Init(&ch->reader, FALSE);
  automation->channels.push_back(ch);
  AutomationWatch(passed);
}

void AutomationAccept() {
  int fd = accept4(automation->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  int32 pid = (int32)getpid();
  if (!automation->noPid &&
      !AutomationWrite(fd, std::string(reinterpret_cast<const char *>(&pid), sizeof pid))) {
    close(fd);
    return;
  }
  AutomationLog("automation connection");
  automation->connections.push_back(fd);
  AutomationWatch(fd);
}

void AutomationOnReadable(UPtr data) {
  int fd = (int)data;
  if (fd == automation->listenFd) {
    AutomationAccept();
    return;
  }
  for (int c : automation->connections) {
    if (c == fd) {
      AutomationReadConnection(fd);
      return;
    }
  }
  for (AutomationChannel *ch : automation->channels) {
    if (ch->fd == fd) {
      AutomationReadChannel(ch);
      return;
    }
  }
}

} // namespace

bool RuxStandinAutomation_EntryPath(const std::string &runDir, const std::string &cfgPath,
                                    std::string *entryPath) {
  char *entry = CnxUnixHashCfg(cfgPath.c_str());
  if (entry == nullptr) {
    return false;
  }
  *entryPath = entry;
  free(entry);
  if (!runDir.empty()) {
    *entryPath = runDir + entryPath->substr(entryPath->rfind('/'));
  }
  return true;
}

namespace {

// The private folder, its socket and the entry linking to it.
bool AutomationListen(const std::string &runDir) {
  std::string entryPath;
  if (!RuxStandinAutomation_EntryPath(runDir, automation->env.cfgPath, &entryPath)) {
    return false;
  }
  const char *tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/qorvexRuxStandinXXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) {
    return false;
  }
  std::string sockPath = folder + "/" RUX_AUTOMATION_SOCKET;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (sockPath.size() >= sizeof addr.sun_path || entryPath.size() >= sizeof cleanEntry) {
    rmdir(folder.c_str());
    return false;
  }
  snprintf(cleanFolder, sizeof cleanFolder, "%s", folder.c_str());
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  snprintf(cleanSocket, sizeof cleanSocket, "%s", sockPath.c_str());
  struct stat st;
  if (lstat(entryPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    unlink(entryPath.c_str()); // a stale entry of an earlier run
  }
  if (symlink(folder.c_str(), entryPath.c_str()) != 0) {
    close(fd);
    return false;
  }
  snprintf(cleanEntry, sizeof cleanEntry, "%s", entryPath.c_str());
  automation->listenFd = fd;
  AutomationLog("automation listening " + sockPath + " entry " + entryPath);
  // Whoever started it may wait for this line instead of the entry.
  printf("automation listening\n");
  fflush(stdout);
  return true;
}

// The loop of --automation-only: the automation sockets alone.
int AutomationRunAlone() {
  int64 deadline = WaitUntil_NowMs() + RUX_AUTOMATION_ONLY_MS;
  while (!automation->done && WaitUntil_RemainingMs(deadline) > 0) {
    std::vector<int> fds = {automation->listenFd};
    fds.insert(fds.end(), automation->connections.begin(), automation->connections.end());
    for (AutomationChannel *ch : automation->channels) {
      fds.push_back(ch->fd);
    }
    std::vector<struct pollfd> pfds;
    for (int fd : fds) {
      pfds.push_back({fd, POLLIN, 0});
    }
    if (poll(pfds.data(), pfds.size(), 100) <= 0) {
      continue;
    }
    for (const struct pollfd &p : pfds) {
      if (p.revents != 0 && !automation->done) {
        AutomationOnReadable((UPtr)p.fd);
      }
    }
  }
  AutomationLog("automation exit");
  return 0;
}

} // namespace

int RuxStandinAutomation_Start(int argc, char **argv, const RuxStandinAutomationEnv &env) {
  static Automation a;
  automation = &a;
  a.env = env;
  bool on = false;
  std::string runDir;
  for (int i = 1; i < argc && strcmp(argv[i], "-@") != 0; i++) {
    std::string arg = argv[i];
    std::string v = arg.find('=') != std::string::npos ? arg.substr(arg.find('=') + 1) : "";
    if (arg == "--automation") {
      on = true;
    } else if (arg.compare(0, 17, "--automation-dir=") == 0) {
      on = true;
      runDir = v;
    } else if (arg == "--automation-only") {
      a.only = true;
    } else if (arg == "--automation-no-pid") {
      a.noPid = true;
    } else if (arg == "--automation-bad-magic") {
      a.badMagic = true;
    } else if (arg == "--automation-unknown-cookie") {
      a.unknownCookie = true;
    } else if (arg == "--automation-huge-length") {
      a.hugeLength = true;
    } else if (arg.compare(0, 18, "--automation-late=") == 0) {
      AutomationParseOp(v, &a.late);
    } else if (arg.compare(0, 32, "--automation-close-before-reply=") == 0) {
      AutomationParseOp(v, &a.closeBeforeReply);
    } else if (arg.compare(0, 19, "--automation-error=") == 0) {
      AutomationParseOp(v, &a.error);
    } else if (arg.compare(0, 25, "--automation-reply-flags=") == 0) {
      AutomationParseOp(v, &a.replyFlags);
    } else if (arg.compare(0, 24, "--automation-reply-body=") == 0 &&
               v.find(':') != std::string::npos) {
      a.replyBody[(uint32)strtoul(v.c_str(), nullptr, 0)] = v.substr(v.find(':') + 1);
    } else if (arg.compare(0, 23, "--automation-reply-hex=") == 0 &&
               v.find(':') != std::string::npos) {
      std::vector<uint8_t> bytes = qtest::FromHex(v.substr(v.find(':') + 1));
      a.replyBody[(uint32)strtoul(v.c_str(), nullptr, 0)] = std::string(bytes.begin(), bytes.end());
    } else if (arg.compare(0, 25, "--automation-reply-delay=") == 0) {
      AutomationParseOp(v, &a.replyDelay);
    } else if (arg.compare(0, 18, "--automation-disk=") == 0) {
      AutomationParseDisk(v, &a.disks);
    }
  }
  if (!on) {
    return a.only ? 2 : -1;
  }
  atexit(AutomationCleanUp);
  signal(SIGTERM, AutomationOnSignal);
  signal(SIGINT, AutomationOnSignal);
  if (!AutomationListen(runDir)) {
    AutomationLog("automation cannot listen");
    AutomationCleanUp();
    return 5;
  }
  if (a.only) {
    return AutomationRunAlone();
  }
  AutomationWatch(a.listenFd);
  return -1;
}
