// Where files named in "/talk" requests may be: the device's own media folders, by absolute
// path without a ".." step. A URL or a relative path is never a media path.
#pragma once

// True when path may be read or written as a prompt, played file or recording.
bool media_path_allowed(const char* path);

// True when real, a path with every link resolved, lies in one of the media folders (each
// taken with its own links resolved).
bool media_path_real_inside(const char* real);
