# The window layer (GTK 3, WebKitGTK 4.1) and the launcher program. The page's
# files are compressed into the program when it is built; see src/shell/gen.

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(tamsel_pagegen src/shell/gen/pagegen.cpp)
target_link_libraries(tamsel_pagegen PRIVATE PkgConfig::BROTLIENC nlohmann_json::nlohmann_json OpenSSL::Crypto)

set(TAMSEL_SHELL_GEN_DIR "${CMAKE_BINARY_DIR}/generated/shell")
file(MAKE_DIRECTORY "${TAMSEL_SHELL_GEN_DIR}")

# tamsel_page_assets(<out-var> <stem> <symbol> [--replace=@TOKEN@=VALUE]... <root>=<prefix>...):
# an asset table of every file below the roots, as the generated source <stem>.cpp
# defining tamsel::shell::<symbol>(); each @TOKEN@ in their text files becomes VALUE.
function(tamsel_page_assets out_var stem symbol)
    set(deps)
    foreach(spec ${ARGN})
        if(spec MATCHES "^--")
            continue()
        endif()
        string(REGEX REPLACE "=.*$" "" root "${spec}")
        file(GLOB_RECURSE files CONFIGURE_DEPENDS "${root}/*")
        list(APPEND deps ${files})
    endforeach()
    set(out "${TAMSEL_SHELL_GEN_DIR}/${stem}.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND tamsel_pagegen assets "${out}" "${TAMSEL_SHELL_GEN_DIR}/${stem}" ${symbol} ${ARGN}
        DEPENDS tamsel_pagegen ${deps} "${TAMSEL_DEPLOYMENT}"
        COMMENT "Compressing the files of ${stem}"
        VERBATIM)
    set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

add_custom_command(
    OUTPUT "${TAMSEL_SHELL_GEN_DIR}/app_config.cpp"
    COMMAND tamsel_pagegen config "${TAMSEL_SHELL_GEN_DIR}/app_config.cpp" "${PROJECT_SOURCE_DIR}/config/app.json"
            "${TAMSEL_CONTENT_HOST}" "${TAMSEL_SITE_HOST}"
    DEPENDS tamsel_pagegen "${PROJECT_SOURCE_DIR}/config/app.json" "${TAMSEL_DEPLOYMENT}"
    VERBATIM)
add_custom_command(
    OUTPUT "${TAMSEL_SHELL_GEN_DIR}/bridge_script.cpp"
    COMMAND tamsel_pagegen text "${TAMSEL_SHELL_GEN_DIR}/bridge_script.cpp" kBridgeScript
            "${PROJECT_SOURCE_DIR}/src/shell/page/bridge.js"
    DEPENDS tamsel_pagegen "${PROJECT_SOURCE_DIR}/src/shell/page/bridge.js"
    VERBATIM)
tamsel_page_assets(TAMSEL_ICON_SOURCE window_icon window_icon_assets "${PROJECT_SOURCE_DIR}/config/icons=/")

file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
add_library(tamsel_shell STATIC ${SHELL_SOURCES} "${TAMSEL_SHELL_GEN_DIR}/app_config.cpp"
            "${TAMSEL_SHELL_GEN_DIR}/bridge_script.cpp" "${TAMSEL_ICON_SOURCE}")
target_link_libraries(tamsel_shell PUBLIC tamsel_core PkgConfig::WEBKIT)

# The page: web/ with the deployment's host names written into it (the one source of
# them is the deployment description), and the page-side modules under /api/.
set(TAMSEL_API_ROOT "${PROJECT_SOURCE_DIR}/src/shell/page/api=/api/")
set(TAMSEL_PAGE_REPLACEMENTS
    "--replace=@TAMSEL_CONTENT_HOST@=${TAMSEL_CONTENT_HOST}"
    "--replace=@TAMSEL_SITE_HOST@=${TAMSEL_SITE_HOST}")
tamsel_page_assets(TAMSEL_WEB_ASSETS web_page page_assets ${TAMSEL_PAGE_REPLACEMENTS}
                   "${PROJECT_SOURCE_DIR}/web=/" "${TAMSEL_API_ROOT}")

add_executable(tamsel-launcher src/main/main.cpp "${TAMSEL_WEB_ASSETS}")
target_link_libraries(tamsel-launcher PRIVATE tamsel_shell)
# What this build made of the launcher, for the local deployment's release of it
# (scripts/prepare-deployment.sh).
add_custom_command(TARGET tamsel-launcher POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:tamsel-launcher>"
            "-DAPP_JSON=${PROJECT_SOURCE_DIR}/config/app.json" "-DOUT=$<TARGET_FILE:tamsel-launcher>.built"
            -P "${PROJECT_SOURCE_DIR}/cmake/launcher-built.cmake"
    VERBATIM)

# The benchmark's yardstick (bench/run.sh).
add_executable(bench_minimal_webview bench/minimal_webview.cpp)
target_link_libraries(bench_minimal_webview PRIVATE PkgConfig::WEBKIT)
