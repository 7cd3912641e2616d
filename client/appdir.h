#pragma once

#include <string>

// The per-user data folder (user configuration folder + "Korvo"), created
// with its parents on every call and kept to its owner (0700); a failure to
// create it is ignored.
std::string appDir();

// Creates a folder with its parents and narrows the folder itself to its
// owner when it is wider; a link or a file in its place is left alone.
void makePrivateDir(const std::string& path);
