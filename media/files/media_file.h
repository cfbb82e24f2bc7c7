// Opening the files "/talk" requests name. A FIFO or a device there would block the opening
// thread or never end, so only regular files are opened, and never by a call that can block.
#pragma once

#include <string>

struct AVIOContext;

// A descriptor to read the regular file at path (a link to one is followed), or -1 with errno
// (EINVAL: not a regular file).
int media_file_open_read(const char* path);

// Creates or empties the recording target at path (already a media path) and gives a
// descriptor to write it, or -1 with errno. The target, followed through every link, must stay
// inside the media folders (EXDEV otherwise); missing directories are made only then, as far
// as their names hold no '.'. `resolved` gets the file's real path.
int media_file_create(const char* path, std::string* resolved);

// FFmpeg's reads or writes over a descriptor opened above; seeks tell it the file's size, so
// its packet reads stop at the file's end. `fd` outlives the context. nullptr: no memory.
AVIOContext* media_file_avio(int* fd, bool writing);
// Flushes what a writing context holds, then frees the context and its buffer.
void media_file_avio_free(AVIOContext** io);
