// Replacing a file safely. The new contents go to a temporary file in the same
// folder, are synced, and the temporary file is renamed over the old one, so a
// crash or a failed write never leaves a half-written file in place of a good one.
// The replacement keeps the old file's permission bits (and owner, where the
// process may set it); a symbolic link is followed and its target replaced.
// Every module that rewrites a file goes through here.
#pragma once

#include <cstddef>

struct FileReplace;

// Starts replacing path; mode is used when the file does not exist yet (the umask
// applies). Returns 0 and the handle, or an errno value.
int FileReplace_Begin(const char *path, int mode, FileReplace **replace);
// The descriptor to write the new contents to (open for writing, positioned at 0).
int FileReplace_Fd(const FileReplace *replace);
// The name of the temporary file.
const char *FileReplace_TempName(const FileReplace *replace);
// Syncs the new file, renames it over the old one and syncs the folder. Returns 0,
// or an errno value after removing the temporary file. Frees the handle either way.
int FileReplace_Commit(FileReplace *replace);
// Removes the temporary file and frees the handle; the old file stays. NULL is fine.
void FileReplace_Abort(FileReplace *replace);

// The whole job for contents already in memory: 0 or an errno value.
int File_ReplaceContents(const char *path, const void *data, size_t size, int mode);
