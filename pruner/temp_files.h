#pragma once
// Temporary files beside a bicluster file: the sorted runs of a large filter and the new content
// of a rewrite. Both live in the folder of the file they serve, so that the final rename never
// crosses a file system. Where the system allows it they are made without a name (O_TMPFILE), so
// that a process killed at any moment leaves nothing behind. Elsewhere they get a short random
// name, ".pr" and six letters or digits, which fits in any folder that holds the file itself
// whatever the length of its name. This module also owns the one name that the out-of-memory
// exit must remove: the name of a rewrite's file between its creation and its rename.

#include <sys/types.h>

// One temporary file, open for reading and writing.
struct TempFile {
  int fd = -1;
  char name[16] = {};  // its name in the folder; empty while the file has none
};

// Creates a temporary file of mode 0600 in the folder dir_fd, unnamed where the system allows
// it. A named file is unlinked at once when `keep_name` is false (a sorted run needs no name);
// when it is true the name is registered as the pending rewrite until the file is renamed or
// removed. Returns false, with errno set, when no file can be made.
bool create_temp_file(int dir_fd, bool keep_name, TempFile& file);

// Gives an unnamed file a short random name in dir_fd, through its /proc/self/fd entry or, where
// /proc is missing, through AT_EMPTY_PATH; a named file keeps its own. The name is registered as
// the pending rewrite. Returns false (errno set) when the file cannot be linked.
bool name_temp_file(int dir_fd, TempFile& file);

// Moves the named file over `target` in dir_fd. Returns false (errno set) when rename fails; the
// temporary name then still exists.
bool rename_temp_file(int dir_fd, TempFile& file, const char* target);

// Closes the file and removes its name, if it has one, and clears the pending rewrite.
void discard_temp_file(int dir_fd, TempFile& file);

// Removes the name of the rewrite in progress, if there is one. Only the out-of-memory exit calls
// it; it does not allocate.
void discard_pending_rewrite();
