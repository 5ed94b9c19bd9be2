// Host disks made, opened, described and deleted through the library started
// embedded, disks read back with the disk library itself and converted with
// the built qorvex-tessel.
#include "apps/lib/quillon/quillonHostDisk.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apps/lib/quillon/quillonHostDiskInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/disklib/diskLib.h"
#include "lib/misc/waitUntil.h"

// Drives host disk handles through their whole life in a scratch folder and checks the outcome
// from several sides. The fixture turns the job-based calls into plain ones: Params builds a
// property list, Create and Open start a job, and Finish waits for it and takes over the result
// handle, which the test must release. What a handle reports through Describe is then held against
// the disk's own database, the folder listing from Files and a copy made by a spawned converter.
// Refusal tests rely on that listing to show that nothing was made or removed. environ is declared
// here to pass this process's environment to the converter.
extern char **environ;

namespace {

// A run that has not ended after this many milliseconds is killed and counts as failed.
const int kToolLimitMs = 60000;

// What a host disk handle says of itself.
struct Described {
  std::string path;
  // The numbers start at -1, which no test expects, so a property that is never filled in shows up
  // in the comparison.
  int32 type = -1;
  int32 adapter = -1;
  int32 hwVersion = -1;
  int64 capacity = -1;
};

// Type, adapter, hardware version and capacity in one line, compared at once.
std::string Figures(int32 type, int32 adapter, int32 hwVersion, int64 capacity) {
  // Type 2, adapter 1, version 6 and 2 MiB give "2 1 6 2097152". The spaces keep neighbouring
  // numbers apart, and one failed comparison prints all four values.
  return std::to_string(type) + " " + std::to_string(adapter) + " " + std::to_string(hwVersion) +
         " " + std::to_string(capacity);
}

std::string Figures(const Described &d) {
  return Figures(d.type, d.adapter, d.hwVersion, d.capacity);
}

// Members used here but not declared here (dir_, host_, standalone_) come from the base class. The
// helpers use EXPECT rather than ASSERT wherever they return a value, because gtest's ASSERT
// macros work only in functions returning void.
class QuillonHostDiskTest : public qtest::QuillonLibTest {
 protected:
  std::string Disk(const std::string &name) { return dir_.Path("disks/" + name); }

  void SetUp() override {
    QuillonLibTest::SetUp();
    // The disks get a folder of their own, so other files a test puts under dir_, such as
    // tessel.out, stay out of the listings.
    mkdir(dir_.Path("disks").c_str(), 0755);
  }

  // The names in the disks folder, sorted.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    // If the folder cannot be opened, d is null, the loop is skipped and the list comes back
    // empty.
    DIR *d = opendir(dir_.Path("disks").c_str());
    while (d != nullptr) {
      struct dirent *e = readdir(d);
      if (e == nullptr) {
        break;
      }
      // Drops "." and "..", and with them any other name that begins with a dot.
      if (e->d_name[0] != '.') {
        names.push_back(e->d_name);
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    // readdir promises no order, while the tests compare the list with fixed vectors and with
    // earlier listings.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The job's error; the handle of its result (a reference of the caller's).
  QuillonErrorCode Finish(QuillonHandle job, QuillonHandle *disk) {
    // The result handle is read after the wait, once the job has its outcome.
    QuillonErrorCode err = QuillonJob_Wait(job);
    // Starts at -1 so that a read which leaves h untouched fails the check for 0 below instead of
    // passing as "no handle".
    QuillonHandle h = -1;
    EXPECT_EQ(QuillonHandle_GetProperties(job, QUILLON_PROP_HOSTDISK_JOB_HANDLE, &h, 0),
              QUILLON_OK);
    if (err != QUILLON_OK) {
      EXPECT_EQ(h, 0) << "a failure hands out no handle";
    }
    *disk = h > 0 ? h : 0;
    return err;
  }

  // The parameters stay the caller's and are passed on unchecked, so a test can give 0 or a handle
  // of the wrong type. The job is released before returning; the disk handle outlives it through
  // the reference that Finish took.
  QuillonErrorCode Create(QuillonHandle params, int32 flags, QuillonHandle *disk) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    // Nothing is returned here: a refusal of the arguments also arrives as the job's error.
    QuillonHost_CreateObject(QUILLON_HANDLETYPE_HOST_DISK, params, flags, job);
    QuillonErrorCode err = Finish(job, disk);
    Quillon_ReleaseHandle(job);
    return err;
  }

  // A list with the required three and, when not -1, adapter and version.
  QuillonHandle Params(const std::string &path, int32 type, int64 capacity, int32 adapter = -1,
                       int32 hwVersion = -1) {
    QuillonHandle list = 0;
    // Names and values alternate up to the closing 0. Variadic arguments are not converted to the
    // type the callee reads, so the capacity has to be an int64; constants passed for it elsewhere
    // are cast for the same reason.
    EXPECT_EQ(QuillonPropertyList_CreateWithProperties(
                  &list, QUILLON_PROP_HOSTDISK_PATH, path.c_str(), QUILLON_PROP_HOSTDISK_TYPE, type,
                  QUILLON_PROP_HOSTDISK_CAPACITY, capacity, 0),
              QUILLON_OK);
    // Only -1 means "leave it out". An adapter of 0 is put in the list, which the refusal cases
    // depend on.
    if (adapter != -1) {
      EXPECT_EQ(QuillonPropertyList_SetProperties(list, QUILLON_PROP_HOSTDISK_ADAPTER_TYPE, adapter,
                                                  0),
                QUILLON_OK);
    }
    if (hwVersion != -1) {
      EXPECT_EQ(QuillonPropertyList_SetProperties(list, QUILLON_PROP_HOSTDISK_HW_VERSION, hwVersion,
                                                  0),
                QUILLON_OK);
    }
    return list;
  }

  // Builds the list, runs the creation to its end and only then releases the list, so it is valid
  // for as long as the job may read it.
  QuillonErrorCode CreateDisk(const std::string &path, int32 type, int64 capacity, int32 adapter,
                              int32 hwVersion, QuillonHandle *disk, int32 flags = 0) {
    QuillonHandle list = Params(path, type, capacity, adapter, hwVersion);
    QuillonErrorCode err = Create(list, flags, disk);
    Quillon_ReleaseHandle(list);
    return err;
  }

  QuillonErrorCode Open(const std::string &path, QuillonHandle *disk, int32 flags = 0) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonHost_OpenObject(QUILLON_HANDLETYPE_HOST_DISK, path.c_str(), flags, job);
    QuillonErrorCode err = Finish(job, disk);
    Quillon_ReleaseHandle(job);
    return err;
  }

  // Takes the handle type as an argument so a test can pass a wrong one. A deletion hands out no
  // handle, so the job is waited for directly and not through Finish. The caller's reference to
  // the disk remains and must still be released.
  QuillonErrorCode Delete(int32 type, QuillonHandle disk) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonHost_DeleteObject(type, disk, job);
    QuillonErrorCode err = QuillonJob_Wait(job);
    Quillon_ReleaseHandle(job);
    return err;
  }

  // Reads the five properties in one call. The path arrives as an allocated string that this
  // method frees after copying it; the numbers go straight into the fields.
  Described Describe(QuillonHandle disk) {
    Described d;
    char *path = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(
                  disk, QUILLON_PROP_HOSTDISK_PATH, &path, QUILLON_PROP_HOSTDISK_TYPE, &d.type,
                  QUILLON_PROP_HOSTDISK_ADAPTER_TYPE, &d.adapter, QUILLON_PROP_HOSTDISK_HW_VERSION,
                  &d.hwVersion, QUILLON_PROP_HOSTDISK_CAPACITY, &d.capacity, 0),
              QUILLON_OK);
    // A null path becomes an empty string, since a std::string must not be built from null.
    d.path = path != nullptr ? path : "";
    free(path);
    return d;
  }

  // A key of the disk's database as the disk library reads it.
  std::string DiskKey(const std::string &path, const char *key) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
    // The EXPECT above records a failure but carries on, so a null handle has to stop here before
    // it is used.
    if (h == nullptr) {
      return "(not opened)";
    }
    char *value = nullptr;
    EXPECT_EQ(DiskLib_DBGet(h, key, &value), 0u);
    std::string text = value != nullptr ? value : "(none)";
    // The value is allocated for the caller; text already holds a copy, and free accepts null.
    free(value);
    DiskLib_Close(h);
    return text;
  }

  // Writes a key behind the library's back, which lets a test build disks that no creation would
  // produce. It is void because it uses ASSERT, which on failure leaves this helper but not the
  // test that called it.
  void SetDiskKey(const std::string &path, const char *key, const char *value) {
    DiskHandle *h = nullptr;
    // Flags of 0, not DISKLIB_OPEN_READONLY as in DiskKey, because the key is written next.
    ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), 0u);
    EXPECT_EQ(DiskLib_DBSet(h, key, value), 0u);
    DiskLib_Close(h);
  }

  // The built qorvex-tessel with these arguments in the disks folder: its exit
  // status, or -1 when it did not end by itself in time.
  int RunTessel(const std::vector<std::string> &args) {
    // The program's path is also its argv[0]; posix_spawn takes it as it stands and does not
    // search PATH.
    std::vector<std::string> argv = {QORVEX_TESSEL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> argp;
    // The pointers go into the strings of argv, so argv must not change from here until the spawn.
    for (std::string &a : argv) {
      argp.push_back(&a[0]);
    }
    argp.push_back(nullptr);
    // The log lies beside the disks folder, not in it. It is opened for appending, so a failure
    // message shows the output of every run so far in the test.
    std::string log = dir_.Path("tessel.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added: standard output must already be the log when
    // standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Changes the folder of the child alone, so the tool can be given bare file names while this
    // process stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.Path("disks").c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, hence strerror of rc and not of errno.
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << strerror(rc);
      return -1;
    }
    int status = 0;
    // Anything but 1 means the tool has not ended within the limit. After the kill a second wait
    // collects the child, so it does not stay behind as a zombie.
    if (WaitUntil_Process(pid, kToolLimitMs, &status) != 1) {
      kill(pid, SIGKILL);
      WaitUntil_Process(pid, -1, &status);
      return -1;
    }
    // A tool ended by a signal has no exit status and also gives -1, which cannot be mistaken for
    // the 0 of success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Indexed by the library's adapter number, 1 to 3; the empty entry at 0 only fills the place.
const char *const kAdapterNames[] = {"", "buslogic", "lsilogic", "ide"};

// Makes twelve disks, d11 to d43, and follows each from creation through the database and a fresh
// open to a converted copy.
TEST_F(QuillonHostDiskTest, EveryTypeAndAdapterOpensAgainAsMadeAndConverts) {
  const int64 capacity = 2 << 20;
  const int32 versions[] = {4, 6, 7};
  int n = 0;
  for (int32 type = 1; type <= 4; type++) {
    for (int32 adapter = 1; adapter <= 3; adapter++) {
      std::string name = "d" + std::to_string(type) + std::to_string(adapter);
      SCOPED_TRACE(name);
      // Both the versions and the adapters number three, so n keeps step with the inner loop:
      // adapter 1 is paired with version 4, adapter 2 with 6 and adapter 3 with 7, for every type.
      int32 version = versions[n++ % 3];
      QuillonHandle made = 0;
      ASSERT_EQ(CreateDisk(Disk(name + ".qdsk"), type, capacity, adapter, version, &made),
                QUILLON_OK);
      const std::string figures = Figures(type, adapter, version, capacity);
      Described d = Describe(made);
      EXPECT_EQ(d.path, Disk(name + ".qdsk"));
      EXPECT_EQ(Figures(d), figures);
      // The handle is let go before the disk library opens the same file on its own.
      Quillon_ReleaseHandle(made);

      // On the disk: the disk library's own adapter and the version as text.
      EXPECT_EQ(DiskKey(Disk(name + ".qdsk"), "adapterType"), kAdapterNames[adapter]);
      EXPECT_EQ(DiskKey(Disk(name + ".qdsk"), "virtualHWVersion"), std::to_string(version));

      QuillonHandle opened = 0;
      ASSERT_EQ(Open(Disk(name + ".qdsk"), &opened), QUILLON_OK);
      EXPECT_EQ(Figures(Describe(opened)), figures);
      Quillon_ReleaseHandle(opened);

      // d23.qdsk is converted to c23.qdsk.
      std::string copy = "c" + name.substr(1) + ".qdsk";
      EXPECT_EQ(RunTessel({"-r", name + ".qdsk", "-t", "2", copy}), 0)
          << qtest::ReadFile(dir_.Path("tessel.out"));
      // Whatever type the source had, the copy must be a monolithic flat disk, with adapter,
      // version and capacity carried over unchanged.
      ASSERT_EQ(Open(Disk(copy), &opened), QUILLON_OK);
      EXPECT_EQ(Figures(Describe(opened)),
                Figures(QUILLON_HOSTDISK_MONOLITHIC_FLAT, adapter, version, capacity));
      Quillon_ReleaseHandle(opened);
    }
  }
}

TEST_F(QuillonHostDiskTest, TheAdapterAndVersionHaveDefaults) {
  QuillonHandle made = 0;
  // The two -1 values keep adapter and version out of the list altogether. The defaults must then
  // appear both in the handle and in the file.
  ASSERT_EQ(CreateDisk(Disk("plain.qdsk"), 1, 1 << 20, -1, -1, &made), QUILLON_OK);
  Described d = Describe(made);
  EXPECT_EQ(d.adapter, QUILLON_HOSTDISK_ADAPTER_BUSLOGIC);
  EXPECT_EQ(d.hwVersion, 4);
  Quillon_ReleaseHandle(made);
  EXPECT_EQ(DiskKey(Disk("plain.qdsk"), "adapterType"), "buslogic");
  EXPECT_EQ(DiskKey(Disk("plain.qdsk"), "virtualHWVersion"), "4");
}

TEST_F(QuillonHostDiskTest, TheCapacityIsTakenInWholeSectors) {
  const int64 base = 2 << 20;
  struct Case {
    int64 bytes;
    int64 opened;
  };
  // Sizes are cut down to a multiple of 512, not rounded up. base is 4096 sectors: 1000 extra
  // bytes hold one whole sector, giving base + 512; 511 extra hold none; 1536 are exactly three;
  // and one byte less than base leaves 4095 sectors, which is base - 512.
  const Case cases[] = {{base + 1000, base + 512},
                        {base + 511, base},
                        {base + 1536, base + 1536},
                        {base - 1, base - 512}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string path = Disk("cap" + std::to_string(n++) + ".qdsk");
    QuillonHandle made = 0;
    ASSERT_EQ(CreateDisk(path, 1, c.bytes, 3, 4, &made), QUILLON_OK);
    Quillon_ReleaseHandle(made);
    QuillonHandle opened = 0;
    ASSERT_EQ(Open(path, &opened), QUILLON_OK);
    EXPECT_EQ(Describe(opened).capacity, c.opened);
    Quillon_ReleaseHandle(opened);
    // The query by path must agree with what the opened handle says.
    int64 capacity = -1;
    EXPECT_EQ(QuillonHostDisk_GetInfo(path.c_str(), &capacity, nullptr, nullptr, nullptr),
              QUILLON_OK);
    EXPECT_EQ(capacity, c.opened);
  }

  // 1000 bytes ask the disk library for one sector, less than the one
  // cylinder it makes at the least: it refuses, and nothing is left.
  DiskLibCreateParam p;
  ASSERT_EQ(QuillonHostDisk_BuildCreateParam("/d.qdsk", nullptr, 1, 3, 1000, &p), QUILLON_OK);
  EXPECT_EQ(p.capacity, 1u);
  // The disks of the loop above are still in the folder, so the listing is compared with this one
  // and not with an empty list.
  std::vector<std::string> before = Files();
  QuillonHandle made = 0;
  EXPECT_EQ(CreateDisk(Disk("tiny.qdsk"), 1, 1000, 3, 4, &made),
            Quillon_ErrorFromDiskLib(DISKLIBERR_INVAL));
  EXPECT_EQ(Files(), before);
}

TEST_F(QuillonHostDiskTest, RefusedCreationsMakeNoFile) {
  struct Case {
    const char *name;
    int32 type;
    int32 adapter;
    QuillonErrorCode error;
  };
  // The error depends on which check refuses. Types 5 to 7 are known but cannot be created, 0 and
  // 10 are no valid types, and an adapter outside 1 to 3 counts as an unrecognized property. Type
  // 9 needs a device path, which Params does not supply.
  const Case cases[] = {
      {"legacy sparse", 5, 1, QUILLON_ERROR_NOT_SUPPORTED},
      {"full device", 6, 1, QUILLON_ERROR_NOT_SUPPORTED},
      {"partitioned device", 7, 1, QUILLON_ERROR_NOT_SUPPORTED},
      {"no type", 0, 1, QUILLON_INVALID_ARG},
      {"type past the table", 10, 1, QUILLON_INVALID_ARG},
      {"legacy adapter", 1, QUILLON_HOSTDISK_ADAPTER_LEGACY, QUILLON_UNRECOGNIZED_PROPERTY},
      {"adapter 0", 1, 0, QUILLON_UNRECOGNIZED_PROPERTY},
      {"adapter 4", 2, 4, QUILLON_UNRECOGNIZED_PROPERTY},
      {"quarn device without device path", 9, 1, QUILLON_MISSING_REQUIRED_PROPERTY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle made = 0;
    EXPECT_EQ(CreateDisk(Disk("refused.qdsk"), c.type, 1 << 20, c.adapter, 4, &made), c.error);
    EXPECT_EQ(made, 0);
    // Holds for each round because no earlier case may have left a file either.
    EXPECT_EQ(Files(), std::vector<std::string>());
  }

  // Each of the three required entries.
  const std::string path = Disk("refused.qdsk");
  QuillonHandle lists[3] = {};
  // The three lists lack the path, the type and the capacity, in that order.
  ASSERT_EQ(QuillonPropertyList_CreateWithProperties(&lists[0], QUILLON_PROP_HOSTDISK_TYPE, 1,
                                                     QUILLON_PROP_HOSTDISK_CAPACITY, (int64)4096,
                                                     0),
            QUILLON_OK);
  ASSERT_EQ(QuillonPropertyList_CreateWithProperties(&lists[1], QUILLON_PROP_HOSTDISK_PATH,
                                                     path.c_str(), QUILLON_PROP_HOSTDISK_CAPACITY,
                                                     (int64)4096, 0),
            QUILLON_OK);
  ASSERT_EQ(QuillonPropertyList_CreateWithProperties(&lists[2], QUILLON_PROP_HOSTDISK_PATH,
                                                     path.c_str(), QUILLON_PROP_HOSTDISK_TYPE, 1,
                                                     0),
            QUILLON_OK);
  for (QuillonHandle list : lists) {
    QuillonHandle made = 0;
    // An absent required entry reports an unrecognized property, unlike the absent device path of
    // type 9 above, which has an error of its own.
    EXPECT_EQ(Create(list, 0, &made), QUILLON_UNRECOGNIZED_PROPERTY);
    Quillon_ReleaseHandle(list);
  }
  // No list at all, and a handle of another type for one.
  QuillonHandle made = 0;
  EXPECT_EQ(Create(0, 0, &made), QUILLON_INVALID_ARG);
  EXPECT_EQ(Create(host_, 0, &made), QUILLON_INVALID_ARG);
  EXPECT_EQ(Files(), std::vector<std::string>());
}

TEST_F(QuillonHostDiskTest, AnExistingFileIsNeverReplaced) {
  // The file is plain text, not a disk. The failed creation must neither write to it nor remove it
  // while cleaning up, so content and listing are both checked.
  qtest::WriteFile(Disk("taken.qdsk"), "precious");
  QuillonHandle made = 0;
  EXPECT_NE(CreateDisk(Disk("taken.qdsk"), 1, 1 << 20, 1, 4, &made), QUILLON_OK);
  EXPECT_EQ(qtest::ReadFile(Disk("taken.qdsk")), "precious");
  EXPECT_EQ(Files(), std::vector<std::string>({"taken.qdsk"}));
}

// Another program holds the lock of the name the new disk's extent gets: the
// files are made, the locked open that follows fails, and the creation takes
// back what it made.
TEST_F(QuillonHostDiskTest, ACreationThatFailsAfterMakingTheFilesLeavesNothing) {
  // The lock file's line is a process id right-aligned in ten columns: parent 4321 gives six
  // spaces, the digits and a newline. The parent is used because it is a different process from
  // this one and is running. Ten characters, the newline and the terminator take 12 of the 16
  // bytes.
  char line[16];
  snprintf(line, sizeof line, "%10d\n", (int)getppid());
  const int32 types[] = {QUILLON_HOSTDISK_SPLIT_SPARSE, QUILLON_HOSTDISK_SPLIT_FLAT};
  for (int32 type : types) {
    // The first extent of held.qdsk has the disk's name with -s001 added for a sparse disk and
    // -f001 for a flat one; the lock must sit on that very name to be hit.
    SCOPED_TRACE(type);
    std::string extent = type == QUILLON_HOSTDISK_SPLIT_SPARSE ? "held-s001.qdsk"
                                                               : "held-f001.qdsk";
    qtest::WriteFile(Disk(extent + ".WRITELOCK"), line);
    // The lock is asked for in both cases; adding read-only must change neither the error nor the
    // cleaning up.
    const int32 flagCases[] = {QUILLON_HOSTDISK_OPEN_LOCK,
                               QUILLON_HOSTDISK_OPEN_LOCK | QUILLON_HOSTDISK_OPEN_READ_ONLY};
    for (int32 flags : flagCases) {
      SCOPED_TRACE(flags);
      QuillonHandle made = 0;
      EXPECT_EQ(CreateDisk(Disk("held.qdsk"), type, 1 << 20, 1, 4, &made, flags),
                QUILLON_FILE_ALREADY_LOCKED);
      // The other program's lock file must survive the cleaning up, and the second flag case needs
      // it still in place.
      EXPECT_EQ(Files(), std::vector<std::string>({extent + ".WRITELOCK"}));
    }
    // Otherwise this lock file would turn up in the listings of the next type.
    unlink(Disk(extent + ".WRITELOCK").c_str());
  }
}

TEST_F(QuillonHostDiskTest, AReadOnlyCreationStillWritesItsVersion) {
  QuillonHandle made = 0;
  // Read-only applies to the handle that is handed out, yet the version must still reach the file.
  // The handle reports 9, and DiskKey then finds 9 in the database.
  ASSERT_EQ(CreateDisk(Disk("ro.qdsk"), 3, 1 << 20, 2, 9, &made, QUILLON_HOSTDISK_OPEN_READ_ONLY),
            QUILLON_OK);
  EXPECT_EQ(Describe(made).hwVersion, 9);
  Quillon_ReleaseHandle(made);
  EXPECT_EQ(DiskKey(Disk("ro.qdsk"), "virtualHWVersion"), "9");
}

TEST_F(QuillonHostDiskTest, DisksItCannotDescribeDoNotOpen) {
  struct Case {
    const char *name;
    const char *key;
    const char *value; // null: the key stays as created
    QuillonErrorCode error;
  };
  // The version must be a number from its first character to its last and fit in 32 bits: "4x"
  // starts well and still fails, and 99999999999 exceeds 2147483647. Adapter names are compared
  // without regard to case, so LSILOGIC opens while scsi, which names no known adapter, has a
  // different error from a bad version.
  const Case cases[] = {
      {"a word for the version", "virtualHWVersion", "seven", QUILLON_HOSTDISK_ERR_INVALID},
      {"a number and more", "virtualHWVersion", "4x", QUILLON_HOSTDISK_ERR_INVALID},
      {"an empty version", "virtualHWVersion", "", QUILLON_HOSTDISK_ERR_INVALID},
      {"a number past 32 bits", "virtualHWVersion", "99999999999", QUILLON_HOSTDISK_ERR_INVALID},
      {"an unknown adapter", "adapterType", "scsi", QUILLON_HOSTDISK_ERR_UNDESCRIBED},
      {"an adapter in capitals", "adapterType", "LSILOGIC", QUILLON_OK},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Disk("odd" + std::to_string(n++) + ".qdsk");
    QuillonHandle made = 0;
    ASSERT_EQ(CreateDisk(path, 1, 1 << 20, 1, 4, &made), QUILLON_OK);
    Quillon_ReleaseHandle(made);
    SetDiskKey(path, c.key, c.value);
    QuillonHandle opened = 0;
    EXPECT_EQ(Open(path, &opened), c.error);
    // After a failed open this is 0, as Finish sets it, so the release is made without a check.
    Quillon_ReleaseHandle(opened);
  }

  // Made by the disk library itself: no version at all; the legacy adapter
  // opens as 5 although no creation accepts it.
  DiskLibCreateParam p = {};
  std::string legacy = Disk("legacy.qdsk");
  p.adapterType = DISKLIB_ADAPTER_LEGACYBRENN;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = &legacy[0];
  // The disk library counts in sectors of 512 bytes: 2048 make 1 MiB, and a grain of 128 is 64
  // KiB.
  p.capacity = 2048;
  p.grainSize = 128;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  QuillonHandle opened = 0;
  // The missing version alone keeps the disk from opening. Once the key is written below, the same
  // file opens, legacy adapter included.
  EXPECT_EQ(Open(legacy, &opened), QUILLON_HOSTDISK_ERR_INVALID);
  SetDiskKey(legacy, "virtualHWVersion", "3");
  ASSERT_EQ(Open(legacy, &opened), QUILLON_OK);
  EXPECT_EQ(Describe(opened).adapter, QUILLON_HOSTDISK_ADAPTER_LEGACY);
  EXPECT_EQ(Describe(opened).hwVersion, 3);
  Quillon_ReleaseHandle(opened);

  // A file that is no disk, a missing file, no path, another type.
  qtest::WriteFile(Disk("text.qdsk"), "no disk here\n");
  EXPECT_NE(Open(Disk("text.qdsk"), &opened), QUILLON_OK);
  EXPECT_EQ(Open(Disk("missing.qdsk"), &opened), QUILLON_FILE_NOT_FOUND);
  QuillonHandle job = 0;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  // One job for each in turn: every call starts it afresh.
  QuillonHost_OpenObject(QUILLON_HANDLETYPE_HOST_DISK, legacy.c_str(), 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_OK);
  QuillonHost_OpenObject(QUILLON_HANDLETYPE_HOST_DISK, nullptr, 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_INVALID_ARG);
  QuillonHost_OpenObject(QUILLON_HANDLETYPE_VM, legacy.c_str(), 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_INVALID_ARG);
  QuillonHost_DeleteObject(QUILLON_HANDLETYPE_VM, 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_INVALID_ARG);
  // Four calls have run on this job, yet one result is left: each call dropped those of the call
  // before it.
  int32 results = 0;
  EXPECT_EQ(QuillonJob_GetNumResults(job, &results), QUILLON_OK);
  EXPECT_EQ(results, 1);
  Quillon_ReleaseHandle(job);
}

TEST_F(QuillonHostDiskTest, ThePropertiesAreReadOnly) {
  QuillonHandle made = 0;
  ASSERT_EQ(CreateDisk(Disk("ro.qdsk"), 1, 1 << 20, 2, 4, &made), QUILLON_OK);
  // A property that host disks have is refused as read-only, while one belonging to another handle
  // type, like the VM name further down, is refused as unrecognized.
  EXPECT_EQ(QuillonHandle_SetProperties(made, QUILLON_PROP_HOSTDISK_PATH, "/elsewhere", 0),
            QUILLON_READ_ONLY_PROPERTY_ERROR);
  EXPECT_EQ(QuillonHandle_SetProperties(made, QUILLON_PROP_HOSTDISK_DEVICE_PATH, "/dev/sdz", 0),
            QUILLON_READ_ONLY_PROPERTY_ERROR);
  EXPECT_EQ(QuillonHandle_SetProperties(made, QUILLON_PROP_HOSTDISK_TYPE, 2, 0),
            QUILLON_READ_ONLY_PROPERTY_ERROR);
  EXPECT_EQ(QuillonHandle_SetProperties(made, QUILLON_PROP_HOSTDISK_HW_VERSION, 7, 0),
            QUILLON_READ_ONLY_PROPERTY_ERROR);
  EXPECT_EQ(QuillonHandle_SetProperties(made, QUILLON_PROP_HOSTDISK_CAPACITY, (int64)1, 0),
            QUILLON_READ_ONLY_PROPERTY_ERROR);
  EXPECT_EQ(QuillonHandle_SetProperties(made, QUILLON_PROP_VM_NAME, "x", 0),
            QUILLON_UNRECOGNIZED_PROPERTY);
  // Read again after the refusals, to show that none of the attempted values was stored.
  Described d = Describe(made);
  EXPECT_EQ(d.path, Disk("ro.qdsk"));
  EXPECT_EQ(d.type, 1);
  EXPECT_EQ(d.hwVersion, 4);
  char unset[] = "unset";
  // Starts at a non-null pointer so that the null checked below must have been written by the
  // call. It points to a local array and must not be freed.
  char *device = unset;
  EXPECT_EQ(QuillonHandle_GetProperties(made, QUILLON_PROP_HOSTDISK_DEVICE_PATH, &device, 0),
            QUILLON_OK);
  EXPECT_EQ(device, nullptr);
  Quillon_ReleaseHandle(made);

  // Without private data every value call gives 3.
  QuillonHandle bare = 0;
  ASSERT_NE(QuillonHandle_Alloc(QUILLON_HANDLETYPE_HOST_DISK, nullptr, nullptr, &bare), nullptr);
  int32 type = -1;
  EXPECT_EQ(QuillonHandle_GetProperties(bare, QUILLON_PROP_HOSTDISK_TYPE, &type, 0),
            QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonHandle_SetProperties(bare, QUILLON_PROP_HOSTDISK_TYPE, 2, 0),
            QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(bare);
}

TEST_F(QuillonHostDiskTest, TheInfoOfADiskComesWithoutKeepingItOpen) {
  QuillonHandle made = 0;
  ASSERT_EQ(CreateDisk(Disk("info.qdsk"), 1, 4 << 20, 1, 4, &made), QUILLON_OK);
  Quillon_ReleaseHandle(made);
  int64 capacity = -1;
  int64 used = -1;
  int32 type = -1;
  char unset[] = "unset";
  char *device = unset;
  EXPECT_EQ(QuillonHostDisk_GetInfo(Disk("info.qdsk").c_str(), &capacity, &used, &type, &device),
            QUILLON_OK);
  EXPECT_EQ(capacity, 4 << 20);
  // A new sparse disk takes some space for its own structures but less than its capacity of
  // 4194304 bytes.
  EXPECT_GT(used, 0);
  EXPECT_LT(used, 4 << 20); // sparse
  EXPECT_EQ(type, QUILLON_HOSTDISK_MONOLITHIC_SPARSE);
  EXPECT_EQ(device, nullptr);
  // Each output may be null; the call then just tells whether the disk can be opened.
  EXPECT_EQ(QuillonHostDisk_GetInfo(Disk("info.qdsk").c_str(), nullptr, nullptr, nullptr, nullptr),
            QUILLON_OK);
  EXPECT_EQ(QuillonHostDisk_GetInfo(Disk("none.qdsk").c_str(), &capacity, nullptr, nullptr,
                                    nullptr),
            QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(QuillonHostDisk_GetInfo(nullptr, &capacity, nullptr, nullptr, nullptr),
            QUILLON_INVALID_ARG);

  struct Case {
    uint32 createType;
    int32 diskType;
  };
  // Create types without a host disk type give 0, the same number that a creation refuses as no
  // type. The quarn type comes back as 8, although types 8 and 9 are both created with it, so 9
  // does not survive the round trip.
  const Case cases[] = {{DISKLIB_CREATETYPE_MONOLITHICSPARSE, 1},
                        {DISKLIB_CREATETYPE_MONOLITHICFLAT, 2},
                        {DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 3},
                        {DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, 4},
                        {DISKLIB_CREATETYPE_LEGACYSPARSE, 5},
                        {DISKLIB_CREATETYPE_FULLDEVICE, 6},
                        {DISKLIB_CREATETYPE_PARTITIONEDDEVICE, 7},
                        {DISKLIB_CREATETYPE_QUARN, 8},
                        {DISKLIB_CREATETYPE_NONE, 0},
                        {DISKLIB_CREATETYPE_CUSTOM, 0},
                        {DISKLIB_CREATETYPE_LEGACYPLAIN, 0},
                        {DISKLIB_CREATETYPE_QUARNSPARSE, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.createType);
    EXPECT_EQ(QuillonHostDisk_TypeFromDiskLib(c.createType), c.diskType);
  }
}

TEST_F(QuillonHostDiskTest, TheCreationRecordFollowsTheTables) {
  struct Case {
    int32 diskType;
    uint32 createType;
    uint64 grain;
    Bool allocate;
  };
  // The two sparse types have a grain of 128 sectors and the others 0. Space is allocated up front
  // for types 2 and 9, but not for the split flat type 4.
  const Case cases[] = {{1, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 128, FALSE},
                        {2, DISKLIB_CREATETYPE_MONOLITHICFLAT, 0, TRUE},
                        {3, DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 128, FALSE},
                        {4, DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, 0, FALSE},
                        {8, DISKLIB_CREATETYPE_QUARN, 0, FALSE},
                        {9, DISKLIB_CREATETYPE_QUARN, 0, TRUE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.diskType);
    DiskLibCreateParam p;
    // Filled with ones first, so a field the call leaves alone cannot pass for null, zero or
    // FALSE.
    memset(&p, 0xff, sizeof p);
    ASSERT_EQ(QuillonHostDisk_BuildCreateParam("/d.qdsk", "/dev/sdz", c.diskType, 1, 1000, &p),
              QUILLON_OK);
    EXPECT_EQ(p.createType, c.createType);
    EXPECT_EQ(p.grainSize, c.grain);
    EXPECT_EQ(p.allocate, c.allocate);
    EXPECT_EQ(p.capacity, 1u);
    EXPECT_STREQ(p.fileName, "/d.qdsk");
    // A device path is passed for every type, but the record may keep it for type 9 alone.
    EXPECT_EQ(p.devicePath != nullptr, c.diskType == 9);
    EXPECT_EQ(p.cryptoParams, nullptr);
    EXPECT_EQ(p.extents, nullptr);
  }
  // The place at 0 is a filler, so the adapter number serves as the index.
  const uint32 adapters[] = {0, DISKLIB_ADAPTER_BUSLOGIC, DISKLIB_ADAPTER_LSILOGIC,
                             DISKLIB_ADAPTER_IDE};
  for (int32 adapter = 1; adapter <= 3; adapter++) {
    DiskLibCreateParam p;
    ASSERT_EQ(QuillonHostDisk_BuildCreateParam("/d.qdsk", nullptr, 1, adapter, 1 << 20, &p),
              QUILLON_OK);
    EXPECT_EQ(p.adapterType, adapters[adapter]);
    // 1 MiB is 1048576 bytes, and divided by 512 that makes 2048 sectors.
    EXPECT_EQ(p.capacity, 2048u);
  }
  DiskLibCreateParam p;
  EXPECT_EQ(QuillonHostDisk_BuildCreateParam(nullptr, nullptr, 1, 1, 4096, &p),
            QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonHostDisk_BuildCreateParam("/d.qdsk", nullptr, 1, 1, 4096, nullptr),
            QUILLON_INVALID_ARG);
  // At this level type 9 without a device path is an invalid argument; through a property list the
  // same lack is reported as a missing required property.
  EXPECT_EQ(QuillonHostDisk_BuildCreateParam("/d.qdsk", nullptr, 9, 1, 4096, &p),
            QUILLON_INVALID_ARG);
}

TEST_F(QuillonHostDiskTest, DeletingRemovesEveryFileOfTheDisk) {
  // The name is reused for the four types, so a round can start only if the one before removed all
  // of its files.
  for (int32 type = 1; type <= 4; type++) {
    SCOPED_TRACE(type);
    QuillonHandle made = 0;
    ASSERT_EQ(CreateDisk(Disk("gone.qdsk"), type, 1 << 20, 1, 4, &made), QUILLON_OK);
    // Without this check the empty listing after the deletion would prove nothing.
    EXPECT_FALSE(Files().empty());
    EXPECT_EQ(Delete(QUILLON_HANDLETYPE_HOST_DISK, made), QUILLON_OK);
    // The deletion closes the handle but does not take the caller's reference, so the release
    // below is still due.
    EXPECT_TRUE(QuillonHandle_IsClosed(made));
    EXPECT_EQ(Files(), std::vector<std::string>());
    Quillon_ReleaseHandle(made);
  }
}

TEST_F(QuillonHostDiskTest, DeletingThroughWhatIsNoOpenHostDiskDeletesNothing) {
  QuillonHandle made = 0;
  ASSERT_EQ(CreateDisk(Disk("kept.qdsk"), 1, 1 << 20, 1, 4, &made), QUILLON_OK);
  // Taken while made is open; the later comparisons must find exactly these names, with that
  // handle open and after its release.
  const std::vector<std::string> files = Files();

  // Not a host disk type.
  EXPECT_EQ(Delete(QUILLON_HANDLETYPE_VM, made), QUILLON_INVALID_ARG);
  // A property list naming the disk: its path reads, but it is no host disk.
  QuillonHandle list = Params(Disk("kept.qdsk"), 1, 4096);
  EXPECT_EQ(Delete(QUILLON_HANDLETYPE_HOST_DISK, list), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(list);
  // Handles whose path cannot be read: closed, without private data, none.
  QuillonHandle bare = 0;
  ASSERT_NE(QuillonHandle_Alloc(QUILLON_HANDLETYPE_HOST_DISK, nullptr, nullptr, &bare), nullptr);
  // A deletion that finds no path reports success, so it is the listing below that shows the disk
  // was spared.
  EXPECT_EQ(Delete(QUILLON_HANDLETYPE_HOST_DISK, bare), QUILLON_OK);
  Quillon_ReleaseHandle(bare);
  EXPECT_EQ(Delete(QUILLON_HANDLETYPE_HOST_DISK, 0), QUILLON_OK);
  EXPECT_EQ(Files(), files);

  QuillonHandle opened = 0;
  ASSERT_EQ(Open(Disk("kept.qdsk"), &opened), QUILLON_OK);
  // Closing leaves the reference in place, so the number can still be passed to Delete.
  QuillonHandle_Close(opened);
  EXPECT_EQ(Delete(QUILLON_HANDLETYPE_HOST_DISK, opened), QUILLON_OK);
  Quillon_ReleaseHandle(opened);
  EXPECT_EQ(Files(), files);
  // Releasing the last handle ends its use of the disk and leaves the files where they are.
  Quillon_ReleaseHandle(made);
  EXPECT_EQ(Files(), files);
}

TEST_F(QuillonHostDiskTest, OnlyHostDisksAreMadeOnTheHost) {
  // The list would do for a disk, so the VM type is the only ground for the refusal.
  QuillonHandle list = Params(Disk("vm.qdsk"), 1, 1 << 20);
  QuillonHandle job = 0;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  QuillonHost_CreateObject(QUILLON_HANDLETYPE_VM, list, 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(job);
  Quillon_ReleaseHandle(list);
  EXPECT_EQ(Files(), std::vector<std::string>());
}

// Standalone: the creation runs on a worker thread and its handle arrives
// through the job.
class QuillonHostDiskWorkersTest : public QuillonHostDiskTest {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the choice is in place when the
  // library is started.
  QuillonHostDiskWorkersTest() { standalone_ = true; }
};

TEST_F(QuillonHostDiskWorkersTest, CreationRunsOnAWorker) {
  QuillonHandle made = 0;
  ASSERT_EQ(CreateDisk(Disk("w.qdsk"), 3, 1 << 20, 3, 6, &made), QUILLON_OK);
  EXPECT_EQ(Figures(Describe(made)), Figures(3, 3, 6, 1 << 20));
  EXPECT_EQ(Delete(QUILLON_HANDLETYPE_HOST_DISK, made), QUILLON_OK);
  Quillon_ReleaseHandle(made);
  EXPECT_EQ(Files(), std::vector<std::string>());
  // A refusal must come through the job here as well, and Finish overwrites the released handle in
  // made with 0.
  EXPECT_EQ(CreateDisk(Disk("w.qdsk"), 5, 1 << 20, 1, 4, &made), QUILLON_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Files(), std::vector<std::string>());
}

} // namespace
