# The Wine runtime step with Debian's Wine (the wine and wine64 packages), inside the
# test world like the network tests: download, unpacking and a real prefix made from
# cold, which costs tens of seconds under load. It takes the Wine tests' lock, so it
# never runs beside them.
file(GLOB RUNTIME_WINE_TEST_SOURCES CONFIGURE_DEPENDS runtime_wine/*.cpp world/*.cpp)
add_executable(runtime_wine_tests ${RUNTIME_WINE_TEST_SOURCES})
target_include_directories(runtime_wine_tests PRIVATE world ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(runtime_wine_tests PRIVATE tamsel_core GTest::gtest_main GTest::gmock)
target_compile_definitions(runtime_wine_tests PRIVATE
    TAMSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}")
set_target_properties(runtime_wine_tests PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/tests/world/run-in-world;--state;${CMAKE_BINARY_DIR}/world")
gtest_discover_tests(runtime_wine_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS net RESOURCE_LOCK wine_prefix TIMEOUT 1200)
