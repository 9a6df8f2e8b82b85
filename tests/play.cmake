# Play end to end in the test world, with the stand-in client under Debian's Wine.
# Like the Wine tests, these share the prepared Wine prefix and take turns with it.
file(GLOB PLAY_TEST_SOURCES CONFIGURE_DEPENDS play/*.cpp world/*.cpp)
add_executable(play_tests ${PLAY_TEST_SOURCES})
add_dependencies(play_tests standin_client)
target_include_directories(play_tests PRIVATE world ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(play_tests PRIVATE tamsel_core GTest::gtest_main GTest::gmock)
target_compile_definitions(play_tests PRIVATE
    TAMSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}"
    TAMSEL_WINE_PREFIX="${CMAKE_BINARY_DIR}/wine-prefix" TAMSEL_STANDIN_CLIENT="${TAMSEL_STANDIN_CLIENT}")
set_target_properties(play_tests PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/tests/world/run-in-world;--state;${CMAKE_BINARY_DIR}/world")
gtest_discover_tests(play_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES
    LABELS net TIMEOUT 900 FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)
