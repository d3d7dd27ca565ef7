// An object class's attribute template for one token file-system version:
// the attributes the class has, in a fixed order, each with the part (and so
// the token file) it is stored in, its stored length and the value it starts
// with. The rows are a file format (token_object_records.h): every row
// matters, in its order. The tables themselves are in attribute_templates.h.
#pragma once

#include <cstdint>

// Stored length of a variable-length row.
constexpr uint8_t OBJ_ATTR_VARIABLE = 0xFF;

struct OBJ_ATTR_TEMPLATE {
  uint8_t ucStoredLength;  // bytes in the part file, or OBJ_ATTR_VARIABLE
  uint8_t ucPart;          // 0 to 4; rows of one part stand together, parts ascending
  uint32_t ulType;
  const uint8_t* pDefault;  // null: the attribute starts empty
  uint32_t ulDefaultLength;
};

struct ObjectTemplate {
  const OBJ_ATTR_TEMPLATE* pRows;
  uint32_t ulCount;
};

// The number of part files of an object with that template: one more than
// the number of part changes from one row to the next.
uint32_t PartCountOf(const ObjectTemplate& objectTemplate);
