#pragma once

// Every text of the installer goes to standard output.

// Level of the installer's error texts: the one level PrintMessage writes.
constexpr int kMessageLevelError = 2;

// Writes the formatted text unchanged to standard output when the level is
// kMessageLevelError; nothing for any other level.
void PrintMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
