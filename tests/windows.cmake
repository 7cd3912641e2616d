# The Windows build's tests, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR):
# each suite is one executable in one Wine process, since every Wine start
# costs a second or two.
file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp")
add_library(korvo_test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(korvo_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/support")
target_link_libraries(korvo_test_support PUBLIC korvo_core GTest::gtest)

# Logic above the seam, against the fake platform.
file(GLOB FAKE_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fake/*.cpp")
file(GLOB UNIT_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/unit/*.cpp")
add_executable(korvo_tests ${UNIT_SOURCES} ${FAKE_SOURCES})
target_include_directories(korvo_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/fake")
target_compile_definitions(korvo_tests PRIVATE KORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(korvo_tests PRIVATE korvo_test_support korvo_core GTest::gtest_main GTest::gmock)
