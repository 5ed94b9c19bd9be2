// Running-VM discovery from the run directory, and program spawning.
#include "apps/lib/quillon/quillonDiscover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lib/quillon/quillonVMMsg.h"
#include "lib/connect/cnxUnix.h"
#include "lib/misc/escape.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"

// An entry's full name and its decoded configuration path.
#define QUILLON_RUN_ENTRY_MAX 262
// Checked with >=, so the longest decoded path that is still listed has 255 bytes.
#define QUILLON_RUN_PATH_MAX 256
#define QUILLON_PID_WAIT_S 1
// The first child of a spawn only forks and ends.
#define QUILLON_SPAWN_CHILD_MS 10000

// Both probes build the name here, so they connect to the same socket in the VM's folder.
static void QuillonDiscoverSocketName(char *buf, size_t size) {
  snprintf(buf, size, "%s-fd", QUILLON_VM_AUTOMATION_SOCKET);
}

Bool QuillonVM_ProcessAnswers(const char *configPath) {
  char name[64];
  QuillonDiscoverSocketName(name, sizeof name);
  int fd = CnxUnix_ConnectVMSocket(configPath, name);
  if (fd < 0) {
    return FALSE;
  }
  close(fd);
  return TRUE;
}

// Unlike the plain answer test, this can block for up to QUILLON_PID_WAIT_S when the process
// accepts but stays silent, so it suits one VM rather than a loop over many.
Bool QuillonVM_IsRunning(const char *configPath) {
  char name[64];
  QuillonDiscoverSocketName(name, sizeof name);
  int fd = CnxUnix_ConnectWaitPid(configPath, name, QUILLON_PID_WAIT_S);
  if (fd < 0) {
    return FALSE;
  }
  close(fd);
  return TRUE;
}

QuillonErrorCode Quillon_ListRunningVMs(QuillonHandle hostHandle, int32 first, int32 last,
                                        char **paths, int32 *count) {
  (void)hostHandle;
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  const char *runDir = CnxUnix_RunDir();
  DIR *dir = opendir(runDir);
  if (dir == NULL) {
    // The count is already 0 here, so an absent run directory reads as no running VMs.
    return QUILLON_OK;
  }
  int32 answering = 0;
  struct dirent *e;
  while ((e = readdir(dir)) != NULL) {
    char full[QUILLON_RUN_ENTRY_MAX];
    int n = snprintf(full, sizeof full, "%s/%s", runDir, e->d_name);
    struct stat st;
    // A cut-off name could denote another entry, so it is dropped. lstat looks at the entry
    // itself, not at its target, which also drops "." and "..".
    if (n < 0 || (size_t)n >= sizeof full || lstat(full, &st) != 0 || !S_ISLNK(st.st_mode)) {
      continue;
    }
    size_t decodedLen = 0;
    // For example "%2fvm%2fa%2erux" becomes "/vm/a.rux".
    char *decoded = Escape_Decode('%', e->d_name, strlen(e->d_name), &decodedLen);
    if (decoded == NULL) {
      continue;
    }
    std::string path(decoded, decodedLen);
    free(decoded);
    // A path with a NUL in it or too long for the buffer names no VM.
    if (path.size() >= QUILLON_RUN_PATH_MAX || path.find('\0') != std::string::npos ||
        !QuillonVM_ProcessAnswers(path.c_str())) {
      continue;
    }
    // The number advances for answering VMs outside the range too. With three answering and the
    // range 1 to 1, the second one is stored in paths[0] and the count is 1.
    int32 index = answering++;
    // A last of -1 switches off both bounds, so first is ignored as well.
    if (last != -1 && (index < first || index > last)) {
      continue;
    }
    if (paths != NULL) {
      paths[*count] = Util_SafeStrdup(path.c_str());
    }
    (*count)++;
  }
  closedir(dir);
  return QUILLON_OK;
}

QuillonErrorCode Quillon_GetNumRunningVMs(QuillonHandle hostHandle, int32 *count) {
  return Quillon_ListRunningVMs(hostHandle, 0, -1, NULL, count);
}

// In a child after fork: only system calls until exec.
static void QuillonSpawnExec(const char *path, char *const *argv, Bool quiet) {
  if (quiet) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // If the parent had its output closed, open may return 1 or 2 itself; closing that would
      // undo the redirection.
      if (null > STDERR_FILENO) {
        close(null);
      }
    }
  }
  execv(path, argv);
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  _exit(127);
}

Bool Quillon_SpawnProgram(const char *path, char *const *argv, Bool wait, Bool quiet) {
  pid_t child = fork();
  if (child < 0) {
    Log("QUILLON: cannot start %s: fork failed\n", path);
    return FALSE;
  }
  if (child == 0) {
    if (!wait) {
      // The program runs in a grandchild that init takes over.
      pid_t grandchild = fork();
      // Only the grandchild, which sees 0, goes on to the exec. The first child's exit code tells
      // the parent whether the second fork worked.
      if (grandchild != 0) {
        _exit(grandchild > 0 ? 0 : 1);
      }
    }
    QuillonSpawnExec(path, argv, quiet);
  }
  int status = 0;
  if (wait) {
    // The caller asked to wait for the program: its own time.
    if (WaitUntil_Process(child, -1, &status) != 1) {
      Log("QUILLON: lost the wait for %s\n", path);
    }
    // The exit status is not looked at, so a program ending with 127 also gives TRUE.
    return TRUE;
  }
  // Waits for this one pid, so other children of the process keep their exit status for their own
  // waiters.
  if (WaitUntil_Process(child, QUILLON_SPAWN_CHILD_MS, &status) != 1) {
    Log("QUILLON: the first child starting %s did not end in time\n", path);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Log("QUILLON: cannot start %s: fork failed\n", path);
    return FALSE;
  }
  return TRUE;
}
