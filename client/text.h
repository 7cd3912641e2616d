// Small text and file helpers shared by the Parts.
#pragma once

#include <string>
#include <string_view>

// Removes leading and trailing Unicode White_Space (a byte order mark is not).
std::string_view trimSpace(std::string_view s);

// Reads a whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);
// Writes all of data to an open descriptor; "write PATH: reason" on failure.
std::string writeAll(int fd, std::string_view data, const std::string& path);
// Writes a whole file (created or truncated) with the given permission bits and
// hands it to the user an elevated copy acts for; returns the error text, empty
// on success.
std::string writeFile(const std::string& path, std::string_view data, unsigned mode);
// Joins a folder and a file name.
std::string joinPath(const std::string& dir, const std::string& name);
bool fileExists(const std::string& path);
