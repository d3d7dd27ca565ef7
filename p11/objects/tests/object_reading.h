// What the object layer's tests do with objects: make template entries, read
// an attribute or every attribute of an object as the slot will, and build an
// object of the right class from its index file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "p11/objects/object_base.h"

class CObjectStorage;

// A template entry naming value's bytes (which must outlive it).
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& value);

// The value the object holds for type; empty when it holds none or an empty
// one.
std::vector<uint8_t> Value(CObjectBase& object, CK_ATTRIBUTE_TYPE type);

// Every attribute of the object's template that can be read, by type.
std::map<uint32_t, std::vector<uint8_t>> ReadAllAttributes(CObjectBase& object);

// The object whose index file ucIndexFileId holds those bytes, on the current
// volume of the storage: its class from the class word, a key's type from
// the first word of its part-2 file; marked as a token object of the given
// privacy, as the slot marks what it loads. Null when it does not load.
std::unique_ptr<CObjectBase> LoadIndexFile(CObjectStorage* pStorage, uint8_t ucIndexFileId,
                                           const std::vector<uint8_t>& contents, bool bPrivate);
