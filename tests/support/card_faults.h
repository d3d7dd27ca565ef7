// Faults a test arms on a virtual token's card, among them a hold: a
// command held busy for as long as the test lets it ("busy:hold", on its own
// or at the k-th command of an INS), let go by clearing the token's faults.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vtoken/fault.h"
#include "vtoken/token_directory.h"

namespace qvtest {

// Every INS the card answers.
inline constexpr uint8_t kEveryIns[] = {0x20, 0x22, 0x24, 0x2A, 0x46, 0x84, 0xA4,
                                        0xB0, 0xC0, 0xD6, 0xE6, 0xEA, 0xF4, 0xFC};

// A trigger that never strikes: how far it got counts the commands.
inline constexpr uint32_t kCountingTrigger = 1000000;

// An INS as fault triggers name it: two hex digits.
inline std::string InsText(uint8_t ins) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", ins);
  return text;
}

// Arms the fault (a hold, in its text form) on the token.
inline void ArmCardFault(vtoken::TokenDirectory tokens, const std::string& token, const std::string& fault) {
  tokens.update(token, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(fault)); });
}

// Whether a command has met the armed hold, and the card holds it now.
inline bool CardHolds(vtoken::TokenDirectory tokens, const std::string& token) {
  const std::vector<vtoken::Fault> faults = tokens.read(token).faults;
  return faults.size() == 1 && faults[0].holds();
}

// Clears the token's faults: a held command goes on.
inline void ClearCardFaults(vtoken::TokenDirectory tokens, const std::string& token) {
  tokens.update(token, [](vtoken::CardImage& image) { image.faults.clear(); });
}

}  // namespace qvtest
