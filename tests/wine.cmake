# The launch road under Debian's Wine with the stand-in client. A cold Wine prefix
# costs tens of seconds, so one set-up test prepares a prefix in the build tree that
# every Wine test shares, and they take turns with it.
set(TAMSEL_TEST_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")  # also in play.cmake
add_test(NAME wine_prefix_setup
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/wine/make-prefix.sh" "${TAMSEL_TEST_WINE_PREFIX}")
set_tests_properties(wine_prefix_setup PROPERTIES
    LABELS unit FIXTURES_SETUP wine_prefix RESOURCE_LOCK wine_prefix TIMEOUT 900)

file(GLOB WINE_TEST_SOURCES CONFIGURE_DEPENDS wine/*.cpp)
add_executable(wine_tests ${WINE_TEST_SOURCES})
add_dependencies(wine_tests standin_client)
target_include_directories(wine_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(wine_tests PRIVATE tamsel_core GTest::gtest_main)
target_compile_definitions(wine_tests PRIVATE
    TAMSEL_WINE_PREFIX="${TAMSEL_TEST_WINE_PREFIX}" TAMSEL_STANDIN_CLIENT="${TAMSEL_STANDIN_CLIENT}")
gtest_discover_tests(wine_tests DISCOVERY_TIMEOUT 300 PROPERTIES
    LABELS unit FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix TIMEOUT 600)
