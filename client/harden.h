// The rewrite of the service's core configuration into config.json.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

// Returns the bytes of config.json, or "" with err set.
std::string hardenXray(std::string_view raw, const std::string& mode, bool tun, std::string& err);
// Points the first server of an outbound's "settings" -> "vnext" at the node.
void pinVnext(Json& outbound);
