# Programs shipped into sandboxes are kept as real source files under
# src/sandbox_programs and embedded, as text, into the module that hands them
# to the back ends.
set(VELK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")

# velk_embed_programs(<module target> <header name> <name>=<file> ...)
function(velk_embed_programs target header)
  if(NOT TARGET ${target})
    return()
  endif()
  set(out "${VELK_GENERATED_DIR}/velk_generated/${header}")
  set(inputs "")
  set(files "")
  foreach(entry ${ARGN})
    string(REGEX REPLACE "^[^=]+=" "" path "${entry}")
    list(APPEND files "${path}")
    if(inputs STREQUAL "")
      set(inputs "${entry}")
    else()
      set(inputs "${inputs},${entry}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${out}" "-DINPUTS=${inputs}"
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake"
    DEPENDS ${files} "${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake"
    COMMENT "Embedding ${header}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PRIVATE "${VELK_GENERATED_DIR}")
endfunction()

set(lite_programs "${CMAKE_SOURCE_DIR}/src/sandbox_programs/opensandbox_lite")
velk_embed_programs(velk_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts
  opensandbox_lite_programs.hpp
  "kDaemonSource=${lite_programs}/daemon.py"
  "kRelaySource=${lite_programs}/relay.py")
