# The patch run's benchmark (bench/patch.sh runs it inside the test world). Its full scale
# takes minutes of disk work and is run by hand; the test command runs it at its smoke
# scale (label bench), so that a change that stops it from running to its end shows.
add_executable(bench_patch ${PROJECT_SOURCE_DIR}/bench/patch_bench.cpp)
target_link_libraries(bench_patch PRIVATE tamsel_core)
target_compile_definitions(bench_patch PRIVATE TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}")
set_target_properties(bench_patch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_test(NAME bench_patch_smoke
         COMMAND "${PROJECT_SOURCE_DIR}/tests/bench/patch-smoke-test" "${CMAKE_BINARY_DIR}")
set_tests_properties(bench_patch_smoke PROPERTIES LABELS bench TIMEOUT 300)
