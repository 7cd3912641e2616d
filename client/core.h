// Starting the proxy core and waiting for it to listen.
#pragma once

#include <chrono>
#include <string>

#include "engine.h"
#include "http.h"

bool waitPort(const std::string& addr, std::chrono::milliseconds d,
              const CancelCheck& cancelled = {});
// Ends every core that runs the data folder's core file (and the helper's),
// waiting only for those actually ended to be gone.
void killStrayXray();
