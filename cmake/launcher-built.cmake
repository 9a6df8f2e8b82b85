# Run after each link of the launcher: writes "VERSION SHA256" of the program just made
# to OUT. The local deployment publishes a launcher only when it is still this program,
# so that a file replaced in place (by the launcher's own update to another version) is
# never signed under the version the build gave its own.
#
#   cmake -DPROGRAM=... -DAPP_JSON=... -DOUT=... -P launcher-built.cmake
file(READ "${APP_JSON}" _app)
string(JSON _version GET "${_app}" version)
file(SHA256 "${PROGRAM}" _sha)
file(WRITE "${OUT}.tmp" "${_version} ${_sha}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
