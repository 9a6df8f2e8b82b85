# The self-update of the launcher program itself, in the test world under a private X
# server: a launcher built as it is, beside a release of one that reports 0.2.20.
if(TARGET tamsel_shell)
    # The launcher exactly as built but for its version: its own application
    # configuration comes first at link time, so the library's is never pulled in.
    file(READ "${PROJECT_SOURCE_DIR}/config/app.json" _app_json)
    string(JSON _next_json SET "${_app_json}" version "\"0.2.20\"")
    file(CONFIGURE OUTPUT "${TAMSEL_SHELL_GEN_DIR}/app-next.json" CONTENT "${_next_json}")
    add_custom_command(
        OUTPUT "${TAMSEL_SHELL_GEN_DIR}/app_config_next.cpp"
        COMMAND tamsel_pagegen config "${TAMSEL_SHELL_GEN_DIR}/app_config_next.cpp"
                "${TAMSEL_SHELL_GEN_DIR}/app-next.json" "${TAMSEL_CONTENT_HOST}" "${TAMSEL_SITE_HOST}"
        DEPENDS tamsel_pagegen "${TAMSEL_SHELL_GEN_DIR}/app-next.json"
        VERBATIM)
    tamsel_page_assets(_next_page web_page_next page_assets ${TAMSEL_PAGE_REPLACEMENTS}
                       "${PROJECT_SOURCE_DIR}/web=/" "${TAMSEL_API_ROOT}")
    add_executable(tamsel-launcher-next "${PROJECT_SOURCE_DIR}/src/main/main.cpp"
                   "${TAMSEL_SHELL_GEN_DIR}/app_config_next.cpp" "${_next_page}")
    target_link_libraries(tamsel-launcher-next PRIVATE tamsel_shell)

    add_executable(selfupdate_window_tests selfupdate/launcher_selfupdate_test.cpp world/world.cpp)
    target_include_directories(selfupdate_window_tests PRIVATE world ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(selfupdate_window_tests PRIVATE tamsel_core GTest::gtest_main)
    target_compile_definitions(selfupdate_window_tests PRIVATE
        TAMSEL_LAUNCHER="$<TARGET_FILE:tamsel-launcher>"
        TAMSEL_LAUNCHER_NEXT="$<TARGET_FILE:tamsel-launcher-next>"
        TAMSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}")
    add_dependencies(selfupdate_window_tests tamsel-launcher tamsel-launcher-next)
    set_target_properties(selfupdate_window_tests PROPERTIES CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/tests/world/run-in-world;--state;${CMAKE_BINARY_DIR}/world")
    gtest_discover_tests(selfupdate_window_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
        PROPERTIES LABELS shell TIMEOUT 900 PROCESSORS 2)
endif()
