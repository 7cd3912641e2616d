// The fake leak guard: raises and lowers are recorded as
// "guard raise DEVICE MARK CORE" and "guard lower"; a raise needs the
// administrator's rights, as the platforms' do, and may be scripted to fail.
#pragma once

#include <string>

namespace fake {

// The error the next raises answer with; "" lets them succeed.
void setGuardError(const std::string& err);
// True while a raised guard has not been lowered.
bool guardUp();

}  // namespace fake
