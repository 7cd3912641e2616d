#pragma once

#include <string>

// The per-user data folder (user configuration folder + "Korvo"), created
// with its parents on every call; a failure to create it is ignored.
std::string appDir();
