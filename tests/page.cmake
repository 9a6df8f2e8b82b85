# The page in headless Chromium against a scripted native side (label: page).
# playwright-core comes from package-lock.json (scripts/setup.sh runs npm ci).
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME page COMMAND ${NODE_EXECUTABLE} --test tests/page/ WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page PROPERTIES LABELS page TIMEOUT 600)
