// File utilities: existence and type tests, splitting and completing paths,
// temporary files and directories, copying, moving and replacing files, whole-tree
// deletion, search-path lookup, free space, remote and large-file detection, mount
// devices and ownership copying. Paths are plain strings with "/" as separator.
// Strings handed back are new heap strings that the caller frees. Failures meant
// for the user are appended as messages (Msg_Append) for the caller to post.
//
// Files are never changed in place: whatever replaces an existing file writes a
// temporary file beside it and renames it over the old one (lib/file/fileReplace.h).
// Nothing here follows a symbolic link when deleting: a link is removed as a name.
#pragma once

#include "lib/file/fileIO.h"
#include "lib/misc/basicTypes.h"

// Answers of the overwrite question of File_CreatePrompt and the copy functions.
enum {
  FILE_PROMPT_ASK = -1,  // ask the user
  FILE_PROMPT_RETRY = 0, // as a preset: one more attempt, then give up
  FILE_PROMPT_OVERWRITE = 1,
  FILE_PROMPT_CANCEL = 2,
};

// Tests and names.
Bool File_Exists(const char *path);
int File_GetFileType(const char *path);  // the S_IFMT bits, 0 when it cannot be examined
Bool File_IsDirectory(const char *path); // links followed
Bool File_IsFile(const char *path);      // links followed
Bool File_IsFullPath(const char *path);
// Each out may be NULL. The volume is always empty; the directory keeps its
// trailing "/" (empty without one); the base is the rest.
void File_SplitName(const char *path, char **volume, char **dir, char **base);
// As File_SplitName, the directory without its trailing "/" ("/c" gives "" and "c").
void File_GetPathName(const char *path, char **dir, char **base);
// The absolute form (a full path unchanged; NULL or "" the current directory), or NULL.
char *File_FullPath(const char *path);
char *File_Cwd(const char *drive);
// The path with its extension cut when it is one of the numExts old extensions
// (each with its dot, exact compare), then newExt appended.
char *File_ReplaceExtension(const char *path, const char *newExt, int numExts, ...);
// searchPath entries are separated by ";"; "." stands for baseDir, other relative
// entries are taken below baseDir. *result (when given) gets the full path.
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *baseDir,
                               char **result);
Bool File_IsSameFile(const char *path1, const char *path2);
char *File_GetMountDevice(const char *path);
// TRUE for NFS and SMB/CIFS file systems, and when the file system cannot be examined.
Bool File_IsRemote(const char *path);
Bool File_SupportsLargeFiles(const char *path);
Bool File_IsWritableDir(const char *path);

// Files and directories.
// Removes the name (a symbolic link itself, never its target): 0 or -1 (errno set).
int File_Unlink(const char *path);
int File_UnlinkIfExists(const char *path);
Bool File_CreateDirectory(const char *path); // mode 0777 less the umask
Bool File_DeleteEmptyDirectory(const char *path);
// The entries except "." and ".." as a new array of new strings; the count or -1.
int File_ListDirectory(const char *path, char ***names);
// Deletes the directory and everything below it without following links (a link
// is removed, never what it points to). A missing path counts as deleted.
Bool File_DeleteDirectoryTree(const char *path);
// A new file dir/prefixN (N = 0, 1, 2, ...) created exclusively with mode 0600: its
// open descriptor and name, or -1.
int File_MakeTempEx(const char *dir, const char *prefix, char **path);
// tag: a full path names directory and prefix; else the prefix (NULL: "qorvex")
// in File_GetTmpDir(TRUE).
int File_MakeTemp(const char *tag, char **path);
// A writable temporary directory: the preference "tmpDirectory" (when usePref),
// TMPDIR, "/tmp", "~", the current directory, "/"; NULL when none is writable.
char *File_GetTmpDir(Bool usePref);

Bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst);
// Opens path as a new file (access plus AccessWrite). When it exists, the answer
// (the preset, or the user's for FILE_PROMPT_ASK) decides: Retry opens again,
// Overwrite opens it truncated, Cancel gives FILEIO_CANCELLED. Callers that mean to
// replace a file's contents use the copy functions, which replace it safely.
FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *path, uint32 access, int prompt);
// An existing destination that may be overwritten is replaced through a temporary
// file beside it, so a failed copy leaves it as it was.
Bool File_CopyFromFdToName(FileIODescriptor src, const char *dstPath, int prompt);
Bool File_CopyFromNameToName(const char *srcPath, const char *dstPath, int prompt);
// Renames; across file systems (only then) copies into a temporary file beside the
// destination, renames that into place and removes the source. FALSE (errno set)
// when the move failed, also when the copy is in place but the source could not
// be removed.
Bool File_Move(const char *oldPath, const char *newPath);
// Puts newFile in oldFile's place with oldFile's permission bits.
Bool File_Replace(const char *oldFile, const char *newFile);
Bool File_CopyOwnerAndMode(const char *modelPath, const char *targetPath);
int64 File_GetSizeByName(const char *path); // -1 on failure
int64 File_GetSizeAlias(const char *path);
int64 File_GetModTime(const char *path); // seconds since the epoch, -1 on failure
char *File_GetModTimeString(const char *path);
// Bytes available to ordinary users / total bytes of the file system that holds
// the path (or its nearest existing parent), -1 on failure.
int64 File_GetFreeSpace(const char *path);
int64 File_GetCapacity(const char *path);

// The C library's ctime text of the time without its final newline, or NULL.
char *TimeUtil_TimeToString(int64 time);
