// Opening files at names another process of the device may have made. A FIFO or a device at
// such a name would block the opening thread, act on the device or never end; a link or a hard
// link would carry a write somewhere else. So only regular files are opened, never by a call
// that can wait, and the file opened is the one looked at.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

// A descriptor to read the regular file at path, or -1 with errno (EINVAL: not a regular
// file, or replaced between the look and the open). A link is followed unless follow_link is
// false (ELOOP then).
int regular_file_open_read(const char* path, bool follow_link = true);

// A descriptor to write the file `name` of the folder dirfd, emptied, or -1 with errno. The
// name is never followed as a link (ELOOP); what is there must be a regular file (EINVAL)
// with no other name (EMLINK). create: make it when missing (with mode).
int regular_file_create_at(int dirfd, const char* name, bool create, mode_t mode = 0644);
// The same for path, whose folder is taken as it is (its links followed).
int regular_file_create(const char* path, mode_t mode = 0644);

// Reads the whole of fd into out: 0, or -1 with errno. A file of more than max bytes is not
// read (EFBIG), nor one that grows past max while read.
int regular_file_read(int fd, size_t max, std::vector<unsigned char>* out);
