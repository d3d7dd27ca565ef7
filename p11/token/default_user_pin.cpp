/*
 * Reads the default user PIN from conf/qvp11.ini under the given environment root, key
 * DEFAULT_USER_PIN in section TOKEN. It copies the PIN into the wiped buffer only when the value
 * is exactly eight ASCII digits.
 */
#include "p11/token/default_user_pin.h"

#include "runtime/ini_file.h"
#include "runtime/msg_log.h"

bool ReadDefaultUserPin(const std::string& envRoot, WipedBuffer& pin) {
  const std::string path = envRoot + "/conf/qvp11.ini";
  CIniFile settings(path);
  if (!settings.Load()) {
    MsgLogError("P11_IN", "The default user PIN is not configured: %s cannot be read.", path.c_str());
    return false;
  }
  const std::string value = settings.GetValue("TOKEN", "DEFAULT_USER_PIN");
  // The length check comes first, so an empty, short or long value fails before any digit is
  // looked at. For example, "1234567" fails on its length and "1234567a" fails on its last
  // character.
  bool bDigits = value.size() == DEFAULT_USER_PIN_LEN;
  for (const char c : value) bDigits = bDigits && c >= '0' && c <= '9';
  if (!bDigits) {
    MsgLogError("P11_IN", "DEFAULT_USER_PIN in %s must be 8 digits.", path.c_str());
    return false;
  }
  return pin.Assign(value.data(), DEFAULT_USER_PIN_LEN);
}
