// Small text and file helpers shared by the Parts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Bytes as lower-case hexadecimal digits, two a byte.
std::string toHex(std::string_view bytes);

// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogate,
// at most U+10FFFF), or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i);

// True when name equals lower (all lower case) once its ASCII letters are
// lowered.
bool equalsLowerCase(std::string_view name, std::string_view lower);

// Removes leading and trailing Unicode White_Space (a byte order mark is not).
std::string_view trimSpace(std::string_view s);

// Reads a whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);
// Joins a folder and a file name.
std::string joinPath(const std::string& dir, const std::string& name);
bool fileExists(const std::string& path);
// The file-system path named by UTF-8 text (on Windows not the ANSI code page).
std::filesystem::path fsPath(const std::string& path);
