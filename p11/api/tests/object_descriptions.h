// What an object says of itself: every attribute C_GetAttributeValue answers
// for it, one line each, so that what one process reads of an object can be
// compared with what another reads.
#pragma once

#include <map>
#include <string>

#include <p11-kit/pkcs11.h>

namespace qvtest {

// Every attribute type of PKCS#11 v2.11 (and the module's own container
// name) read from the object alone: "type=value" in hex, "type sensitive",
// or "type answers code" for another failure; a type the object does not
// have (CKR_ATTRIBUTE_TYPE_INVALID) is left out. Empty when the object is
// gone (CKR_OBJECT_HANDLE_INVALID).
std::string DescribeObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);

// The token objects the session sees, each described, by class and label
// ("class 0x0 label"); a failing search gives one entry "FAILED" with its
// code.
std::map<std::string, std::string> DescribeTokenObjects(CK_SESSION_HANDLE hSession);

// DescribeTokenObjects in a fresh process: a child forked from this one
// (where the module must not be initialised) opens a session on the slot,
// logs the user in when a PIN is given, and describes what it finds.
std::map<std::string, std::string> FreshDescriptions(CK_SLOT_ID slot, const std::string& userPin);

}  // namespace qvtest
