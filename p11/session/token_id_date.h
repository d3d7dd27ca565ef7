// The date word that begins the id a token gets when its private area is
// initialised: bits 28-31 the year's low 4 bits, 24-27 the month (1 to 12),
// 19-23 the day of the month, 14-18 the hour, 8-13 the minute, 5-7 the low
// 3 bits of the second, 0-4 the low 5 bits of the caller's id tail.
#pragma once

#include <cstdint>
#include <ctime>

// The word for a broken-down UTC time.
uint32_t TokenIdDateWord(const std::tm& utc, uint32_t ulIdTail);
