// The core configuration devservice hands each user, and the fault modes that
// test accounts select with the local part of their email ("slow@x",
// "slow+2@x").
#pragma once

#include <string>

#include "accounts.h"
#include "json.h"

// The local part of the email up to a "+", when it names a fault; else "".
std::string faultForEmail(const std::string& email);

// Faults played by devservice itself on /api/config.
bool isServiceFault(const std::string& fault);

// A VLESS + REALITY client configuration for the account; a core fault rides
// along as the first user's email, "devcoreFault:NAME".
Json userConfig(const Account& account, const std::string& coreFault);
