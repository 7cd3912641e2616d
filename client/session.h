// The saved account: token, email and password, protected for the current user.
#pragma once

#include <string>

#include "server.h"

struct savedSession {
  std::string Token;
  std::string Email;
  std::string Password;
};

// appDir() joined with "session.bin".
std::string sessionPath();
// Replaces the stored record whole; returns the failing step's error, "" on success.
std::string saveSession(const std::string& token, const std::string& email,
                        const std::string& password);
// Reads the stored record; on error the record is left empty.
std::string loadSession(savedSession& out);

// Protection of bytes for the current user through the platform; error text or "".
std::string dpapiProtect(const std::string& plain, std::string& blob);
std::string dpapiUnprotect(const std::string& blob, std::string& plain);

void handleSession(const Request& req, Reply& reply);
