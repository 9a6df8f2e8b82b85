# Reads the deployment description (hosts, ports, link addresses, keys) and
# writes the generated header that the program is built with.
#
# TAMSEL_DEPLOYMENT names the description; the default is the local deployment
# kept in the repository. A description whose "keys" is "generate" gets its key
# pairs and login signing key made in the build tree (never in the repository);
# any other description names its key files in "manifest_public_key_file",
# "updater_public_key_file" and "login_signing_key_file".

set(TAMSEL_DEPLOYMENT "${PROJECT_SOURCE_DIR}/deploy/local.json" CACHE FILEPATH "deployment description")
file(READ "${TAMSEL_DEPLOYMENT}" _deploy)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAMSEL_DEPLOYMENT}")

macro(_deploy_get var)
    string(JSON ${var} GET "${_deploy}" ${ARGN})
endmacro()

_deploy_get(TAMSEL_GAME_HOST game_host)
_deploy_get(TAMSEL_CONTENT_HOST content_host)
_deploy_get(TAMSEL_SITE_HOST site_host)
_deploy_get(TAMSEL_LOGIN_PORT login_port)
_deploy_get(TAMSEL_GATEWAY_PORT gateway_port)
_deploy_get(TAMSEL_RETIRED_CRASH_HOST retired_crash_host)
_deploy_get(TAMSEL_PLATFORM_KEY platform_key)
_deploy_get(TAMSEL_DISCORD_APPLICATION_ID discord_application_id)
if(NOT TAMSEL_DISCORD_APPLICATION_ID MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the Discord application id must be decimal digits")
endif()
foreach(_link website discord wiki register forgot-password help)
    string(MAKE_C_IDENTIFIER "${_link}" _id)
    string(TOUPPER "${_id}" _id)
    _deploy_get(TAMSEL_LINK_${_id} links ${_link})
endforeach()

string(JSON _keys ERROR_VARIABLE _nokeys GET "${_deploy}" keys)
set(TAMSEL_DEPLOY_KEY_DIR "${CMAKE_BINARY_DIR}/deploy")
if(_keys STREQUAL "generate")
    execute_process(
        COMMAND "${PROJECT_SOURCE_DIR}/scripts/gen-local-keys.sh" "${TAMSEL_DEPLOY_KEY_DIR}"
        RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "could not make the local deployment's keys (are minisign and openssl installed?)")
    endif()
    set(_manifest_pub "${TAMSEL_DEPLOY_KEY_DIR}/manifest.pub")
    set(_updater_pub "${TAMSEL_DEPLOY_KEY_DIR}/updater.pub")
    set(_signing_key "${TAMSEL_DEPLOY_KEY_DIR}/login-signing.key")
else()
    _deploy_get(_manifest_pub manifest_public_key_file)
    _deploy_get(_updater_pub updater_public_key_file)
    _deploy_get(_signing_key login_signing_key_file)
endif()

# Public keys are carried as the base64 of the whole minisign .pub file.
foreach(_pair "MANIFEST;${_manifest_pub}" "UPDATER;${_updater_pub}")
    list(GET _pair 0 _which)
    list(GET _pair 1 _file)
    execute_process(COMMAND base64 -w0 "${_file}" OUTPUT_VARIABLE TAMSEL_${_which}_PUBLIC_KEY
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(STRINGS "${_signing_key}" TAMSEL_LOGIN_SIGNING_KEY LIMIT_COUNT 1)
string(STRIP "${TAMSEL_LOGIN_SIGNING_KEY}" TAMSEL_LOGIN_SIGNING_KEY)
if(NOT TAMSEL_LOGIN_SIGNING_KEY MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "the login signing key must be hexadecimal")
endif()
string(LENGTH "${TAMSEL_LOGIN_SIGNING_KEY}" _len)
if(NOT _len EQUAL 64)
    message(FATAL_ERROR "the login signing key must be 64 hexadecimal characters")
endif()

configure_file("${PROJECT_SOURCE_DIR}/src/config/deployment.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/deployment.hpp" @ONLY)
