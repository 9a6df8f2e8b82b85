# End-to-end tests (label e2e): the real launcher in the local deployment of
# scripts/prepare-deployment.sh, inside the test world (tests/world; needs root or
# unprivileged user namespaces), under Xvfb with openbox, driven by xdotool.
# Screenshots of every step are kept in e2e-shots/ of the build tree.
if(TARGET tamsel-launcher)
    find_program(E2E_NODE node REQUIRED)
    set(E2E_DIR "${CMAKE_BINARY_DIR}/e2e")

    # Shared by every case: the prepared deployment and the page's layout.
    add_test(NAME e2e_deployment
             COMMAND "${PROJECT_SOURCE_DIR}/scripts/prepare-deployment.sh" "${CMAKE_BINARY_DIR}" "${E2E_DIR}/deployment")
    add_test(NAME e2e_layout COMMAND ${E2E_NODE} tests/e2e/layout.mjs "${E2E_DIR}/layout.json"
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(e2e_deployment e2e_layout PROPERTIES LABELS e2e FIXTURES_SETUP e2e_world TIMEOUT 900)

    file(GLOB E2E_TEST_SOURCES CONFIGURE_DEPENDS e2e/*.cpp)
    add_executable(e2e_tests ${E2E_TEST_SOURCES} world/world.cpp)
    target_include_directories(e2e_tests PRIVATE world ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(e2e_tests PRIVATE tamsel_core GTest::gtest_main)
    target_compile_definitions(e2e_tests PRIVATE
        TAMSEL_LAUNCHER="$<TARGET_FILE:tamsel-launcher>"
        TAMSEL_E2E_DEPLOYMENT="${E2E_DIR}/deployment"
        TAMSEL_E2E_LAYOUT="${E2E_DIR}/layout.json"
        TAMSEL_E2E_SHOTS="${CMAKE_BINARY_DIR}/e2e-shots"
        TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}"
        TAMSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        TAMSEL_LAUNCHER_NEXT="$<TARGET_FILE:tamsel-launcher-next>")
    # The deployment publishes the stand-in client as the game; the launcher built as
    # the next version is the release the update case offers.
    add_dependencies(e2e_tests tamsel-launcher tamsel-launcher-next standin_client)
    set_target_properties(e2e_tests PROPERTIES CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/tests/world/run-in-world;--state;${CMAKE_BINARY_DIR}/world")
    gtest_discover_tests(e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
        PROPERTIES LABELS e2e TIMEOUT 900 PROCESSORS 2 FIXTURES_REQUIRED e2e_world)
endif()
