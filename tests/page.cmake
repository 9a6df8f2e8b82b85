# The page (label: page).
#
# In headless Chromium against a scripted native side; playwright-core comes
# from package-lock.json into build/node/ of the source tree (scripts/setup.sh --tests).
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME page COMMAND ${NODE_EXECUTABLE} --test tests/page/ WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page PROPERTIES LABELS page TIMEOUT 600)

# In the launcher program itself under a private X server (needs the window layer).
if(TARGET tamsel-launcher)
    add_executable(page_window_tests page/launcher_page_test.cpp)
    target_link_libraries(page_window_tests PRIVATE GTest::gtest_main)
    target_include_directories(page_window_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_compile_definitions(page_window_tests PRIVATE TAMSEL_LAUNCHER="$<TARGET_FILE:tamsel-launcher>")
    add_dependencies(page_window_tests tamsel-launcher)
    gtest_discover_tests(page_window_tests DISCOVERY_TIMEOUT 300 PROPERTIES LABELS page TIMEOUT 600 PROCESSORS 2)
endif()

# The page's host names from a second deployment description, in a build tree of its own.
find_program(NINJA_EXECUTABLE ninja REQUIRED)
add_test(NAME page_deployment COMMAND ${NODE_EXECUTABLE} --test tests/page/deployment-build.mjs
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page_deployment PROPERTIES LABELS page TIMEOUT 900
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND};NINJA=${NINJA_EXECUTABLE}")
