#pragma once

#include <sys/types.h>

#include <string>

// The installer's file operations. None of them follows a symbolic link at
// the path it creates or removes: links are replaced or removed as links.

// Makes sure a directory exists: every missing level of the path is created
// with exactly the given mode (whatever the file-creation mask); levels that
// exist keep theirs. False, after "Create dir error", when a level cannot be
// created.
bool createdir(const std::string& path, mode_t mode);

// Copies the source to the target, creating the target's directory (0755):
// the content goes to a new file in the target's directory, is flushed to
// disk, gets the mode and is renamed over the target, so the target is either
// the old file or the complete copy. False on failure (after "Open read file
// error" or "Open write file error" when one of the two cannot be opened).
bool CopyFile(const std::string& source, const std::string& target, mode_t mode = 0644);

// Removes what is at the path unless it is a directory or a symbolic link.
// True when no file other than those is left there (also for an empty path or
// nothing there); false, after "remove file error", when removal fails.
bool DeleteFile(const std::string& path);

// Makes a symbolic link at the link path pointing to the target, replacing
// whatever non-directory is at the link path. True when the link exists.
bool CreateSymLink(const std::string& link, const std::string& target);

// Removes a directory with everything in it, never entering or following a
// symbolic link (a link is removed as a link). A subdirectory that cannot be
// emptied does not stop the rest. False when an entry of the directory itself
// cannot be removed; true otherwise, also when it cannot be opened.
bool DeleteDir(const std::string& path);
