# The deployment scripts a person runs by hand (label unit): what they publish and refuse.
add_test(NAME publish_game_needs_the_client
         COMMAND "${PROJECT_SOURCE_DIR}/tests/scripts/publish-game-test" "${CMAKE_BINARY_DIR}")
set_tests_properties(publish_game_needs_the_client PROPERTIES LABELS unit TIMEOUT 300)
