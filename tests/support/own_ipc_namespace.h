#pragma once

namespace qvtest {

// Moves the calling process, and every process it starts from then on, into
// an IPC namespace of its own (root only): the System V semaphore sets there
// are the test's alone, can all be counted, and go when the last of those
// processes ends. False when the process may not.
bool EnterOwnIpcNamespace();
// The number of semaphore sets in the caller's IPC namespace; -1 when it
// cannot be read.
int SemaphoreSetsInNamespace();
// Sets the most semaphore sets the caller's IPC namespace may hold; false
// when it cannot.
bool LimitSemaphoreSets(int sets);

}  // namespace qvtest
