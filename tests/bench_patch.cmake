# The patch run's benchmark (bench/patch.sh runs it inside the test world). It needs
# the world and minutes of disk work, so no test runs it.
add_executable(bench_patch ${PROJECT_SOURCE_DIR}/bench/patch_bench.cpp)
target_link_libraries(bench_patch PRIVATE tamsel_core)
target_compile_definitions(bench_patch PRIVATE TAMSEL_DEPLOY_KEY_DIR="${TAMSEL_DEPLOY_KEY_DIR}")
set_target_properties(bench_patch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
