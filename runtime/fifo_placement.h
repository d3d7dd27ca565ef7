#pragma once

#include <sys/types.h>

#include <string>

// How a reading side puts a fresh FIFO at a name in a directory every local
// user may write (the FIFO directory, sticky as /tmp is): the FIFO is made
// under a staging name nobody can take in advance and then takes the name,
// whatever another user left there, unless a reader of its own kind serves
// at the name.
namespace okyra {

// Makes a FIFO of this process's user under a name nobody can take before
// it: path, "~" and 16 random lower-case hex digits, created exclusively,
// another name tried where one exists. Nothing at an existing name is
// opened, followed or changed. The name made, or empty (errno set).
std::string MakeStagingFifo(const std::string& path, mode_t mode);

// How PutFifoInPlace ended. Unless kPlaced, the staging FIFO is still at its
// own name and the entry at the name as it was.
enum class FifoPlacement {
  kPlaced,   // the staging FIFO stands at the name
  kServed,   // a FIFO of this process's user or of root stands there, and a process reads it
  kRefused,  // another user's entry stands there, which this process may not replace or move
  kFailed,   // a system call failed, or the entry kept changing while it was looked at
};

// Moves the staging FIFO (made by MakeStagingFifo for path) to path:
// - where nothing stands, it takes the name only while it is still free;
// - a FIFO of this process's user or of root that some process has open for
//   reading is a server's that runs: it stays (kServed);
// - a regular file, another FIFO, a symbolic link (never followed: its
//   target stays as it is), a socket or a device is replaced in one rename;
// - a directory changes places with the FIFO in one rename and then moves
//   aside to path, ".aside-" and 16 random hex digits (a name nothing stood
//   at), so it is never removed; where the file system cannot exchange two
//   names, it moves aside first and the FIFO then takes the free name.
// An entry that changes between the look and the rename (its owner may
// remove and remake it, even in a sticky directory) is looked at again, a
// few times at most. Every entry but a FIFO of this process's user that is
// replaced or moved, and every refusal, is logged with the entry's kind and
// owner; a refusal says which user this process runs as. As root, any
// user's entry is replaced or moved; as another user, in a sticky
// directory, only that user's own (kRefused otherwise).
FifoPlacement PutFifoInPlace(const std::string& staging, const std::string& path);

}  // namespace okyra
