// What lies in a FIFO, looked at from outside the processes that use it.
#pragma once

#include <string>

namespace qvtest {

// The bytes written into the FIFO at path and not read yet, seen through a
// reading descriptor of the caller's own, closed again at once; 0 when the
// FIFO cannot be opened.
int UnreadBytes(const std::string& path);

}  // namespace qvtest
