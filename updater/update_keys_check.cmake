# varnholt_check_update_keys(LIST): fails the configuration unless the launcher can read LIST, its
# comma-separated update keys. The rules are the launcher's own: its key reader (parse_update_keys in
# updater/release_signature.cpp) is compiled into a small program and run on LIST, so Base64 with stray
# bits, a wrong length or more keys than the launcher holds fail here, not on the players' machines.
function(varnholt_check_update_keys list)
  if(list STREQUAL "")
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    message(WARNING "VARNHOLT_UPDATE_KEYS cannot be checked when cross-compiling: check it on the build host")
    return()
  endif()
  set(checker "${CMAKE_BINARY_DIR}/CMakeFiles/varnholt_update_keys_check")
  set(source "${PROJECT_SOURCE_DIR}")
  try_compile(compiled
    SOURCES
      ${source}/updater/update_keys_check.cpp
      ${source}/updater/release_signature.cpp
      ${source}/support/bounded_string.cpp
      ${source}/support/debug_log.cpp
      ${source}/support/sha256_hasher.cpp
      ${source}/support/text_utils.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${source}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
    LINK_LIBRARIES OpenSSL::Crypto Threads::Threads
    CXX_STANDARD 17
    OUTPUT_VARIABLE compile_output
    COPY_FILE "${checker}"
    NO_CACHE)
  if(NOT compiled)
    message(FATAL_ERROR "VARNHOLT_UPDATE_KEYS: the key check could not be built:\n${compile_output}")
  endif()
  execute_process(COMMAND "${checker}" "${list}" RESULT_VARIABLE status OUTPUT_VARIABLE why
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "VARNHOLT_UPDATE_KEYS cannot be used: ${why} "
                        "(give the Base64 of 32-byte Ed25519 public keys, comma-separated, at most 16, "
                        "as varnholt-publish --public-key KEYFILE prints them)")
  endif()
endfunction()
