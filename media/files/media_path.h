// Where files named in "/talk" requests may be: the device's own media folders, by absolute
// path without a ".." step. A URL or a relative path is never a media path.
#pragma once

// True when path may be read or written as a prompt, played file or recording.
bool media_path_allowed(const char* path);

// True when name is that of a media folder ("var" of "/var").
bool media_path_folder(const char* name);
