// Accounts of the development service, kept in one JSON file: salted password
// hashes (PBKDF2-SHA256) and the digests of issued tokens, never the tokens.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct Account {
  std::string email;  // lower case
  std::string salt;   // hex
  std::string hash;   // hex, PBKDF2-SHA256 of the password
  int iterations = 0;
  std::string uuid;  // the user's id in the core configuration
  int64_t created = 0;
  std::vector<std::string> tokens;  // SHA-256 hex of each live token, newest last
};

struct Accounts {
  std::mutex mu;
  std::string path;
  std::vector<Account> list;
};

// Reads path into accounts (a missing file is an empty list); "" or the error.
std::string loadAccounts(const std::string& path, Accounts& accounts);

// The answer to a register or login: status 200 with a token, else the status
// and a message for the user.
struct AuthResult {
  int status = 200;
  std::string error;
  std::string token;
  std::string email;
};

AuthResult registerAccount(Accounts& accounts, const std::string& email,
                           const std::string& password);
AuthResult loginAccount(Accounts& accounts, const std::string& email, const std::string& password);

// The account a bearer token belongs to; false when the token is unknown.
bool accountForToken(Accounts& accounts, const std::string& token, Account& out);
