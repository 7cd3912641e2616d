// Restarting the client with administrator rights.
#pragma once

#include <string>

#include "server.h"

std::string elevateSelf();
void handleElevate(const Request& req, Reply& reply);
