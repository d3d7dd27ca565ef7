#pragma once

#include <string>

// The monitor configuration: for each installed product, its monitors and
// their reader descriptions, copied from the package's "install.ini" under a
// fresh time-based UUID per monitor. The installer does not interpret the
// descriptions.

// A new time-based UUID in its 36-character lower-case text form.
std::string NewTimeUuid();

// Enters the monitors of the package's product into the monitor
// configuration and saves it. False, after a text (none for a reader count
// of 0, absent or not a number), when the package's monitor descriptions are
// incomplete or the file cannot be written; the file then keeps its content.
// The caller has made sure the file is absent, empty or loads.
bool CreateMonitorConfig();

// Removes a product's entries, and the whole file with the last product.
void DeleteMonitorConfig(const std::string& guid);
