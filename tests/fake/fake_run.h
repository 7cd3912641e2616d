// The fake runner of child programs: every run is recorded as "run ARGS…"
// and answers the scripted result.
#pragma once

#include "platform.h"

namespace fake {

// The answer of every following runHidden (output only when captured).
void setRunResult(const platform::RunResult& result);

}  // namespace fake
