# The Windows layer cannot run here, but its files must at least compile:
# a syntax check with the MinGW cross compiler, when it is installed.
find_program(KORVO_MINGW_CXX x86_64-w64-mingw32-g++)
if(KORVO_MINGW_CXX)
  foreach(name crypto_windows elevate_windows)
    add_test(NAME windows_compile_${name}
      COMMAND "${KORVO_MINGW_CXX}" -std=c++20 -Wall -Wextra -Werror -fsyntax-only
              -I "${PROJECT_SOURCE_DIR}/client"
              "${PROJECT_SOURCE_DIR}/client/windows/${name}.cpp")
    set_tests_properties(windows_compile_${name} PROPERTIES LABELS e2e)
  endforeach()
endif()
