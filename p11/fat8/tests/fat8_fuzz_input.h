// One fuzz input: the bytes of a public data file that a process mounts and
// uses. Shared by the bounded fuzz test and the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Mounts the image, reads every file, creates, grows, writes, shrinks and
// deletes files, writes back and reads everything again. False, with the
// reason, when a token access fell outside the data file or a volume that
// checked sound before came out unsound.
bool RunFat8FuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
