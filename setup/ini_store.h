#pragma once

#include <string>

#include "runtime/ini_file.h"

// How the installer reads and writes its INI files ("install.ini", the
// registry, the monitor configuration): a file that is there but cannot be
// read is never mistaken for a missing one, and a file it creates gets a
// fixed mode.

enum class IniLoad {
  kLoaded,      // read completely (an empty file loads as empty)
  kAbsent,      // nothing at the path
  kUnreadable,  // something is there but does not load: not a readable file,
                // or a line the INI reader stops at
};

// Clears the object, points it at the path and loads the file there.
IniLoad LoadIniFile(CIniFile* ini, const std::string& path);

// Writes the object to the path (atomically, as CIniFile::Save does). A file
// created here gets mode 0644 whatever the file-creation mask; an existing
// one keeps its mode. False when the file was not written.
bool SaveIniFile(CIniFile* ini, const std::string& path);
