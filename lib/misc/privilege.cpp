// The identity calls go through the C library, which changes the ids of every
// thread of the process together (the raw system call would change only the
// calling thread). Where a kernel answers ENOSYS and an older call with 16-bit
// ids exists on this architecture, the wrappers fall back to it for good.
#include "lib/misc/privilege.h"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> useLegacyCalls{false};

// Runs the 32-bit call, switching to the legacy one after a first ENOSYS.
template <typename Modern, typename Legacy>
int PrivilegeCall(Modern modern, Legacy legacy) {
  if (!useLegacyCalls.load(std::memory_order_relaxed)) {
    int result = modern();
    if (result == 0 || errno != ENOSYS) {
      return result;
    }
    useLegacyCalls.store(true, std::memory_order_relaxed);
  }
  return legacy();
}

#if defined(SYS_setuid32)
// On architectures with separate 32-bit calls, the plain numbers are the 16-bit ones.
#define PRIVILEGE_LEGACY(call, ...) ((int)syscall(call, __VA_ARGS__))
#else
// No 16-bit calls exist here: the fallback can only report the missing call.
#define PRIVILEGE_LEGACY(call, ...) (errno = ENOSYS, -1)
#endif

} // namespace

int Privilege_SetUid(uid_t uid) {
  return PrivilegeCall([&] { return setuid(uid); },
                       [&] { return PRIVILEGE_LEGACY(SYS_setuid, (unsigned short)uid); });
}

int Privilege_SetGid(gid_t gid) {
  return PrivilegeCall([&] { return setgid(gid); },
                       [&] { return PRIVILEGE_LEGACY(SYS_setgid, (unsigned short)gid); });
}

int Privilege_SetResUid(uid_t ruid, uid_t euid, uid_t suid) {
  return PrivilegeCall([&] { return setresuid(ruid, euid, suid); },
                       [&] {
                         return PRIVILEGE_LEGACY(SYS_setresuid, (unsigned short)ruid,
                                                 (unsigned short)euid, (unsigned short)suid);
                       });
}

int Privilege_SetResGid(gid_t rgid, gid_t egid, gid_t sgid) {
  return PrivilegeCall([&] { return setresgid(rgid, egid, sgid); },
                       [&] {
                         return PRIVILEGE_LEGACY(SYS_setresgid, (unsigned short)rgid,
                                                 (unsigned short)egid, (unsigned short)sgid);
                       });
}

int Privilege_SetReUid(uid_t ruid, uid_t euid) {
  return PrivilegeCall(
      [&] { return setreuid(ruid, euid); },
      [&] { return PRIVILEGE_LEGACY(SYS_setreuid, (unsigned short)ruid, (unsigned short)euid); });
}

int Privilege_SetReGid(gid_t rgid, gid_t egid) {
  return PrivilegeCall(
      [&] { return setregid(rgid, egid); },
      [&] { return PRIVILEGE_LEGACY(SYS_setregid, (unsigned short)rgid, (unsigned short)egid); });
}
