# Network tests: real servers over real TLS inside the test world (tests/world), a
# private network namespace with only loopback. Each test runs in a world of its own,
# so they run in parallel; the runner needs root. The limits here and in the other groups
# leave room for a machine several times slower than a quiet one (scripts/test-busy.sh):
# a test that waits for a time-out gets a short one passed to the code it tests.
set(TAMSEL_WORLD_STATE "${CMAKE_BINARY_DIR}/world")
file(CONFIGURE OUTPUT "${TAMSEL_WORLD_STATE}/world.env" CONTENT
"CONTENT_HOST=${TAMSEL_CONTENT_HOST}
SITE_HOST=${TAMSEL_SITE_HOST}
GAME_HOST=${TAMSEL_GAME_HOST}
LOGIN_SIGNING_KEY_FILE=${TAMSEL_DEPLOY_KEY_DIR}/login-signing.key
")

# The local deployment's news feed and its pictures, which the content host serves when
# its folder has none of its own (tests/world/nginx.conf.in); the feed names the hosts.
file(READ "${CMAKE_CURRENT_SOURCE_DIR}/world/content/news.json.in" _news_feed)
string(REPLACE "@TAMSEL_CONTENT_HOST@" "${TAMSEL_CONTENT_HOST}" _news_feed "${_news_feed}")
string(REPLACE "@TAMSEL_SITE_HOST@" "${TAMSEL_SITE_HOST}" _news_feed "${_news_feed}")
file(CONFIGURE OUTPUT "${TAMSEL_WORLD_STATE}/content/news.json" CONTENT "${_news_feed}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_SOURCE_DIR}/world/content/news.json.in")
file(GLOB _news_pictures CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/world/content/news/*.png")
file(COPY ${_news_pictures} DESTINATION "${TAMSEL_WORLD_STATE}/content/news")

file(GLOB NET_TEST_SOURCES CONFIGURE_DEPENDS net/*.cpp world/*.cpp)
add_executable(net_tests ${NET_TEST_SOURCES})
target_include_directories(net_tests PRIVATE world ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(net_tests PRIVATE tamsel_core GTest::gtest_main GTest::gmock)
target_compile_definitions(net_tests PRIVATE
    TAMSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}")
set_target_properties(net_tests PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/tests/world/run-in-world;--state;${TAMSEL_WORLD_STATE}")
gtest_discover_tests(net_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS net TIMEOUT 600)

# The world's runner itself: started by an unprivileged user with a normal user's PATH,
# kept up for what the command leaves running, ended at once and cleaned up by a stop
# signal to its process or to its process group, and running Wine servers of its own.
foreach(_case normal-user outliving-child term-running term-waiting int-running hup-group-running
              quit-group-waiting own-wine-server)
    add_test(NAME world_runner_${_case}
             COMMAND "${PROJECT_SOURCE_DIR}/tests/world/run-in-world-test" "${TAMSEL_WORLD_STATE}" ${_case})
    set_tests_properties(world_runner_${_case} PROPERTIES LABELS net TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
