// What the object layer's tests do with token objects as the slot will: read
// every attribute of an object, and build an object of the right class from
// its index file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "p11/objects/object_base.h"

class CObjectStorage;

// Every attribute of the object's template that can be read, by type.
std::map<uint32_t, std::vector<uint8_t>> ReadAllAttributes(CObjectBase& object);

// The object whose index file ucIndexFileId holds those bytes, on the current
// volume of the storage: its class from the class word, a key's type from
// the first word of its part-2 file; marked as a token object of the given
// privacy, as the slot marks what it loads. Null when it does not load.
std::unique_ptr<CObjectBase> LoadIndexFile(CObjectStorage* pStorage, uint8_t ucIndexFileId,
                                           const std::vector<uint8_t>& contents, bool bPrivate);
