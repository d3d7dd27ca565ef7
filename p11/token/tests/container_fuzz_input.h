// One fuzz input for the records of the token's key containers: files of an
// in-memory public volume, listed by the token access object through a
// daemon in this process that serves the volume (ScriptedTokenDaemon), kept
// for the whole run. Shared by the bounded fuzz test and the libFuzzer
// target.
//
// Layout: byte 0 chooses the listing's buffer (the byte modulo 8: none, to
// learn the length, or a room of 0, 1, 2, 8, 40, 300 or 4096 bytes); then
// files follow, each as its id (ids 0 and 1 are skipped), a byte whose bit 0
// makes it a container record (else a plain file), a 2-byte little-endian
// length and that many bytes (cut at the end of the input). Files are
// written in that order onto a freshly formatted volume; a file that no
// longer fits is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The process-mutex names the run uses; the caller removes them at its end.
std::vector<std::string> ContainerFuzzLocks();

// Lists the containers. False, with the reason, when the listing changes
// the volume, reads outside its data file, or differs from the records: it
// names each record that holds a valid name once (the first of a name in
// directory order), with its record's file id, and nothing else; the
// buffer takes the list, each name followed by its NUL and one more NUL at
// the end, or zeros where a name does not fit, and the length reported is
// the whole list's.
bool RunContainerFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
