// Whether an object read from the token in a held object's place is that
// object (CObjectBase::CompareIdentityWith).
#pragma once

enum class ObjectSameness {
  kSame,    // the same object
  kOther,   // another object
  kUnread,  // what would tell could not be read
};
