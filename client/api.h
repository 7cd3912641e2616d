// The contract that every local endpoint shares: the JSON reply writer, the
// refusal of a method, the two read-only status endpoints, and the check of
// who is calling.
#pragma once

#include <cstdint>

#include "json.h"
#include "server.h"

// Sets Content-Type to application/json, the status, and the body to the
// compact JSON of value followed by one line feed.
void writeJSON(Reply& reply, int status, const Json& value);
// Same, for a body already encoded as compact JSON (records in field order).
void writeJSONText(Reply& reply, int status, const std::string& json);

// The 405 answer to a method an endpoint does not take.
void refuseMethod(Reply& reply);

class Engine;
void handleHealth(const Engine& engine, const Request& req, Reply& reply);
void handleStatus(const Engine& engine, const Request& req, Reply& reply);

// Wraps a handler so that only the page and the user's own tools get through:
// exactly one Host header, naming the listener (127.0.0.1:port or
// localhost:port); an Origin, when sent, the page's own for that name; a
// Sec-Fetch-Site, when sent, "same-origin" or "none". Two Host or Origin
// headers are answered 400, anything else amiss 403, before the handler runs.
Handler guardCaller(uint16_t port, Handler next);

// Wraps a handler so that it runs only for requests carrying the local API
// key (localkey.h); others are answered 403.
Handler requireKey(std::string key, Handler next);
