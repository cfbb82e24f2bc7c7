// Opening the files "/talk" requests name: read through regular_file_open_read (base), written
// here, each within the media folders.
#pragma once

#include <string>

struct AVIOContext;

// Creates or empties the recording target at path (already a media path) and gives a
// descriptor to write it, or -1 with errno. The path is walked from its media folder one
// folder at a time; a link on it is followed only to a place inside the media folders (EXDEV
// otherwise), and only to what is there. Missing folders are made on the way, as far as their
// names hold no '.'. The target must be a regular file with no other name (EMLINK), or
// nothing yet. `resolved` gets the path walked to the file.
int media_file_create(const char* path, std::string* resolved);

// FFmpeg's reads or writes over a descriptor opened above; seeks tell it the file's size, so
// its packet reads stop at the file's end. `fd` outlives the context. nullptr: no memory.
AVIOContext* media_file_avio(int* fd, bool writing);
// Flushes what a writing context holds, then frees the context and its buffer.
void media_file_avio_free(AVIOContext** io);
