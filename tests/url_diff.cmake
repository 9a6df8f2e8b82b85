# Differential test of the URL parser against Node.js's built-in URL class: a
# generated corpus goes through both, and verdicts and serialisations must agree.
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
add_executable(url_diff_tool url_diff/url_diff_tool.cpp)
target_link_libraries(url_diff_tool PRIVATE tamsel_core)
add_test(NAME url_matches_node
         COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/url_diff/url_diff.mjs $<TARGET_FILE:url_diff_tool>)
set_tests_properties(url_matches_node PROPERTIES LABELS unit TIMEOUT 300)
