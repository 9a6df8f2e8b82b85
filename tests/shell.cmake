# The window layer: its pure parts, and the real window under a private X server
# (Xvfb, openbox, xdotool). Label `shell`.
if(TARGET tamsel_shell)
    set(_api "${PROJECT_SOURCE_DIR}/src/shell/page/api=/api/")
    tamsel_page_assets(_host_page fixture_host_page page_assets
                       "${CMAKE_CURRENT_SOURCE_DIR}/shell/fixtures/host=/" "${_api}")
    tamsel_page_assets(_launcher_page fixture_launcher_page page_assets
                       "${CMAKE_CURRENT_SOURCE_DIR}/shell/fixtures/launcher=/" "${_api}")

    # A host with test commands of its own around the real window and bridge.
    add_executable(shell_host shell/host_main.cpp "${_host_page}")
    target_link_libraries(shell_host PRIVATE tamsel_shell)

    # The launcher program exactly as built, but serving a fixture page: a test
    # build only, so the release program has no way to load another page.
    add_executable(tamsel-launcher-fixture "${PROJECT_SOURCE_DIR}/src/main/main.cpp" "${_launcher_page}")
    target_link_libraries(tamsel-launcher-fixture PRIVATE tamsel_shell)

    file(GLOB _shell_tests CONFIGURE_DEPENDS shell/*_test.cpp)
    add_executable(shell_tests ${_shell_tests} "${_host_page}")
    target_link_libraries(shell_tests PRIVATE tamsel_shell GTest::gtest_main)
    target_include_directories(shell_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_compile_definitions(shell_tests PRIVATE
        TAMSEL_SHELL_HOST="$<TARGET_FILE:shell_host>"
        TAMSEL_LAUNCHER_FIXTURE="$<TARGET_FILE:tamsel-launcher-fixture>"
        TAMSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(shell_tests shell_host tamsel-launcher-fixture)
    gtest_discover_tests(shell_tests DISCOVERY_TIMEOUT 300 PROPERTIES LABELS shell TIMEOUT 600 PROCESSORS 2)
endif()
