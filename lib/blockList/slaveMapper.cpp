// SlaveMapper: block maps from the mapping program lunquery, which prints the
// map text after a first line naming the map's lease handle ("Handle: ...") or
// a status ("*RESULT* N"); renewing and releasing the lease are runs of their
// own. The program runs from the absolute path of the setting
// "blockList.lunqueryPath", never through a PATH search or a command
// interpreter: every name and host reaches it as one argument whatever it holds.
// Each run has a time limit ("blockList.lunqueryTimeoutMs") and a bound on what
// it may print; past either it is stopped and the answer is 14.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/blockList/blockListInt.h"
#include "lib/blockList/mapFile.h"
#include "lib/blockList/mapper.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"

#define SLAVE_PATH_SETTING "blockList.lunqueryPath"
#define SLAVE_TIMEOUT_SETTING "blockList.lunqueryTimeoutMs"

namespace {

const int SLAVE_DEFAULT_TIMEOUT_MS = 60000;
// A map of the largest extent count fits well below this.
const size_t SLAVE_OUTPUT_MAX = 512u << 20;
// How long a stopped program may take to be reaped.
const int SLAVE_REAP_MS = 5000;

std::mutex slaveLock;
std::string slaveHost;
int slaveUsers = 0;
BlockListLunqueryRunner slaveRunner = NULL;

MapText *SlaveText(void *handle) {
  return static_cast<MapText *>(handle);
}

std::string SlaveCurrentHost(void) {
  std::lock_guard<std::mutex> guard(slaveLock);
  return slaveHost;
}

void SlaveStop(pid_t pid) {
  kill(pid, SIGKILL);
  WaitUntil_Process(pid, SLAVE_REAP_MS, NULL);
}

// In the child: the pipe as standard output, nothing to read, then the program.
NORETURN void SlaveExecChild(const char *path, char *const *argv, int out) {
  if (dup2(out, STDOUT_FILENO) < 0) {
    _exit(127);
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
  }
  Hostinfo_ResetProcessState();
  execv(path, argv);
  _exit(127);
}

Bool SlaveRunProgram(const std::vector<std::string> &args, std::string *output) {
  char *path = Preference_GetString(NULL, SLAVE_PATH_SETTING);
  if (path == NULL || path[0] != '/') {
    Log("MSW: The mapping program is %s (setting " SLAVE_PATH_SETTING ").\n",
        path == NULL || path[0] == '\0' ? "not set" : "not an absolute path");
    free(path);
    return FALSE;
  }
  int timeoutMs = Preference_GetInt(SLAVE_DEFAULT_TIMEOUT_MS, SLAVE_TIMEOUT_SETTING);
  if (timeoutMs <= 0) {
    timeoutMs = SLAVE_DEFAULT_TIMEOUT_MS;
  }
  std::vector<char *> argv;
  argv.push_back(path);
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(NULL);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    Log("MSW: No pipe for the mapping program: %s.\n", strerror(errno));
    free(path);
    return FALSE;
  }
  pid_t pid = fork();
  if (pid == 0) {
    SlaveExecChild(path, argv.data(), fds[1]);
  }
  close(fds[1]);
  if (pid < 0) {
    Log("MSW: Cannot start the mapping program: %s.\n", strerror(errno));
    close(fds[0]);
    free(path);
    return FALSE;
  }
  int64 deadline = WaitUntil_NowMs() + timeoutMs;
  const char *fault = NULL;
  char buf[65536];
  for (;;) {
    int ready = WaitUntil_Fd(fds[0], POLLIN, WaitUntil_RemainingMs(deadline), NULL);
    if (ready == 0) {
      fault = "did not answer in time";
      break;
    }
    if (ready < 0) {
      fault = "could not be read";
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fault = "could not be read";
      break;
    }
    if (n == 0) {
      break;
    }
    if (output->size() + (size_t)n > SLAVE_OUTPUT_MAX) {
      fault = "printed too much";
      break;
    }
    output->append(buf, (size_t)n);
  }
  close(fds[0]);
  if (fault == NULL && WaitUntil_Process(pid, WaitUntil_RemainingMs(deadline), NULL) == 0) {
    fault = "did not end in time";
  } else if (fault == NULL) {
    pid = -1; // reaped
  }
  if (pid > 0) {
    SlaveStop(pid);
  }
  if (fault != NULL) {
    Log("MSW: The mapping program %s %s; stopped.\n", path, fault);
    output->clear();
  }
  free(path);
  return fault == NULL;
}

Bool SlaveRun(const std::vector<std::string> &args, std::string *output) {
  output->clear();
  BlockListLunqueryRunner runner;
  {
    std::lock_guard<std::mutex> guard(slaveLock);
    runner = slaveRunner;
  }
  return runner != NULL ? runner(args, output) : SlaveRunProgram(args, output);
}

BlockListStatus SlaveInit(const char *host) {
  if (host == NULL || host[0] == '\0') {
    Log("Host name missing\n");
    return BLOCKLIST_ERR_BADARG;
  }
  std::lock_guard<std::mutex> guard(slaveLock);
  if (slaveUsers > 0 && slaveHost != host) {
    Log("SlaveMapper is already initialized\n");
    return BLOCKLIST_ERR_INITTWICE;
  }
  slaveHost = host;
  slaveUsers++;
  return BLOCKLIST_SUCCESS;
}

void SlaveDone(void) {
  std::lock_guard<std::mutex> guard(slaveLock);
  if (slaveUsers > 0 && --slaveUsers == 0) {
    slaveHost.clear();
  }
}

BlockListStatus SlaveOpen(const char *name, Bool virtualDisk, void *handle) {
  MapText *t = SlaveText(handle);
  std::string out;
  if (!SlaveRun({SlaveCurrentHost(), "GetBlockList", name, virtualDisk ? "VirtDisk" : "File", "-"},
                &out) ||
      out.empty()) {
    Log("MSW: lunquery gave no block list for %s.\n", name);
    return BLOCKLIST_ERR_RPC;
  }
  t->buffer = static_cast<char *>(Util_SafeMalloc(out.size()));
  memcpy(t->buffer, out.data(), out.size());
  t->stream = fmemopen(t->buffer, out.size(), "r");
  char *line = NULL;
  BlockListStatus st = BLOCKLIST_ERR_RPC;
  int result = 0;
  uint32 first = 0;
  if (t->stream == NULL || MapFile_ReadLine(t->stream, &line) <= 0) {
    Log("Could not read block list handle\n");
  } else if (MapFile_ParseResult(line, &result)) {
    // A run that names no lease has no map either, whatever status it gives.
    st = result != 0 ? (BlockListStatus)result : (BlockListStatus)BLOCKLIST_ERR_RPC;
  } else if (MapFile_ParseHandle(line, &first, &t->lease)) {
    st = MapFile_FindSection(t->stream, name, &t->size);
  } else {
    Log("Could not read block list handle\n");
  }
  free(line);
  if (st != BLOCKLIST_SUCCESS) {
    MapFile_Clear(t);
  }
  return st;
}

// The first line of a Renew or Release run: "*RESULT* N".
BlockListStatus SlaveLeaseCommand(MapText *t, const char *command) {
  if (t->stream != NULL) {
    fclose(t->stream);
    t->stream = NULL;
  }
  free(t->buffer);
  t->buffer = NULL;
  char lease[32];
  snprintf(lease, sizeof lease, "0x%08llx", (unsigned long long)t->lease);
  std::string out;
  int result = 0;
  Bool ran = SlaveRun({SlaveCurrentHost(), command, "0x0", lease, "-"}, &out);
  std::string first = out.substr(0, out.find('\n'));
  if (!first.empty() && first.back() == '\r') {
    first.pop_back();
  }
  if (!ran || first.size() > MAPFILE_LINE_MAX || strlen(first.c_str()) != first.size() ||
      !MapFile_ParseResult(first.c_str(), &result)) {
    Log("Could not read return code from lunquery\n");
    return BLOCKLIST_ERR_RPC;
  }
  return (BlockListStatus)result;
}

BlockListStatus SlaveRenew(void *handle) {
  return SlaveLeaseCommand(SlaveText(handle), "Renew");
}

BlockListStatus SlaveRelease(void *handle) {
  MapText *t = SlaveText(handle);
  BlockListStatus st = SlaveLeaseCommand(t, "Release");
  MapFile_Clear(t);
  return st;
}

} // namespace

void BlockListInt_SetLunqueryRunner(BlockListLunqueryRunner runner) {
  std::lock_guard<std::mutex> guard(slaveLock);
  slaveRunner = runner;
}

const MapperBackend slaveMapperBackend = {
    "slave",
    SlaveInit,
    SlaveOpen,
    MapText_Size,
    MapText_NextEntry,
    SlaveRenew,
    MapText_PropertyKeys,
    MapText_PropertyValue,
    SlaveRelease,
    SlaveDone,
    sizeof(MapText),
};
