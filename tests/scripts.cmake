# The deployment scripts a person runs by hand (label unit): what they publish and refuse.
add_test(NAME publish_game_needs_the_client
         COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/publish-game-test" "${CMAKE_BINARY_DIR}")
set_tests_properties(publish_game_needs_the_client PROPERTIES LABELS unit TIMEOUT 300)

# The set-up and the run command (label scripts). The test command's npm step, with a
# stand-in npm: where npm runs, and two set-ups at once.
add_test(NAME setup_installs_npm_packages_whole
         COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/setup-npm-test" "${PROJECT_SOURCE_DIR}")
set_tests_properties(setup_installs_npm_packages_whole PROPERTIES LABELS scripts TIMEOUT 300)
# The run command as a normal user on a machine whose npm fails: it sets up and builds
# what the run needs in a copy of the tree (minutes), so it holds a few of ctest's slots.
add_test(NAME run_command_needs_no_npm
         COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/run-without-npm-test" "${PROJECT_SOURCE_DIR}")
set_tests_properties(run_command_needs_no_npm PROPERTIES LABELS scripts TIMEOUT 3600 PROCESSORS 3
    SKIP_RETURN_CODE 77 ENVIRONMENT CMAKE_BUILD_PARALLEL_LEVEL=3)

# What the run command builds, read from a long list of targets (a stand-in ninja).
add_test(NAME run_command_builds_the_standin_client
         COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/run-targets-test" "${PROJECT_SOURCE_DIR}")
# The set-up as a normal user on a machine without sudo.
add_test(NAME setup_without_sudo_names_the_command
         COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/setup-without-sudo-test" "${PROJECT_SOURCE_DIR}")
set_tests_properties(run_command_builds_the_standin_client setup_without_sudo_names_the_command
    PROPERTIES LABELS scripts TIMEOUT 300 SKIP_RETURN_CODE 77)
# The local deployment after the launcher's own update leaves the newer release alone.
if(TARGET tamsel_shell) # the launcher, and the one built as the next version
    add_test(NAME deployment_keeps_the_release_after_an_update
             COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/deployment-after-update-test" "${CMAKE_BINARY_DIR}")
    set_tests_properties(deployment_keeps_the_release_after_an_update PROPERTIES LABELS scripts TIMEOUT 300)
endif()
