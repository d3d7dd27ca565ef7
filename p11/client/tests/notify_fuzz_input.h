// One fuzz input for the module's notification receiver: notifications the
// daemon delivers to this process, handed to the receiver packet by packet as
// the IPC client's receive thread hands them, and applied by its own thread to
// a recording slot. Shared by the bounded fuzz test and the libFuzzer target.
//
// Layout: packets while bytes last, each as
//   - a code byte c: below 16 the known notification of that index (token
//     inserted, removed, object modified, created, deleted, token
//     initialised, SO PIN changed, user PIN changed, user PIN initialised,
//     idle timeout changed, certificate created, deleted, label changed, user
//     PIN locked, SO PIN locked, daemon shutdown), else the unknown code
//     0x700 + c;
//   - a shape byte: bit 0, the packet's offset follows as 4 bytes (else 0);
//     bit 1, its total length follows as 4 bytes (else its payload's length);
//   - a 2-byte length and that many payload bytes (cut at the end of the
//     input); the payload lies in a buffer of exactly its length.
// All numbers are little-endian. The recording slot's id is
// kNotifyFuzzSlotId; a payload that names the slot the harness waits on is
// not sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kNotifyFuzzSlotId = 0x4B585156;

// The process-mutex names the run's slots use; the caller removes them at its
// end.
std::vector<std::string> NotifyFuzzLocks();

// Hands the packets to the receiver and waits (ten seconds at most) until its
// thread has applied them. False, with the reason, when the slot's handlers,
// the shutdown call or the application callback differ from what the packets
// call for (a whole notification of a known code, its payload of the code's
// length naming the slot, an object-change record in range), or a handler
// ran outside the slot transaction.
bool RunNotifyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
