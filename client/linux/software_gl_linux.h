// Whether OpenGL on this machine can only draw in software.
#pragma once

#include <string>

namespace platform {

// True when Mesa is told to draw in software (forceSoftware is the value of
// LIBGL_ALWAYS_SOFTWARE, or null) or when driFolder holds no GPU render node
// this process may open: GL then falls back to a CPU rasteriser.
bool softwareGLOnly(const char* forceSoftware, const std::string& driFolder = "/dev/dri");

}  // namespace platform
