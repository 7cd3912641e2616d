// The rewrite of the service's core configuration into config.json.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

// Returns the bytes of config.json for a core the user runs, or "" with err
// set. The service's first outbound stays as it came but for the node's
// address, the stream and the mark.
std::string hardenXray(std::string_view raw, const std::string& mode, bool tun, std::string& err);
// The same for a core root runs: its first outbound is built only from the
// members a VLESS client of the node over REALITY needs; anything else, a
// file's or a log's path or another server, is never written.
std::string hardenXrayForRoot(std::string_view raw, const std::string& mode, bool tun,
                              std::string& err);
// Points the first server of an outbound's "settings" -> "vnext" at the node.
void pinVnext(Json& outbound);
