// One fuzz input for INI files: the bytes of a configuration file. Shared by
// the bounded fuzz test and the libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Loads the bytes as a file, reads every section and value through the
// lookups, saves the content into a file of its own and loads that again.
// False, with the reason, when a lookup disagrees with the listing, the save
// fails, or the file saved loads into other content than was saved.
bool RunIniFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
