# GNUstep's compile and link flags as two interface targets, for everything
# that is built as Objective-C here: tarnby_gnustep_base (Foundation only)
# and tarnby_gnustep_gui (AppKit and Foundation). gnustep-make is not used;
# gnustep-config gives the flags it would use.
include_guard(GLOBAL)

find_program(GNUSTEP_CONFIG gnustep-config REQUIRED)

function(_tarnby_gnustep_split out_compile out_includes out_libs out_link_options)
  set(compile "")
  set(includes "")
  set(libs "")
  set(link_options "")
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "^-I(.+)$")
      # "-I." and the per-user or /usr/local trees that do not exist here add nothing.
      if(NOT CMAKE_MATCH_1 STREQUAL "." AND IS_DIRECTORY "${CMAKE_MATCH_1}")
        list(APPEND includes "${CMAKE_MATCH_1}")
      endif()
    elseif(arg MATCHES "^-L(.+)$")
      if(IS_DIRECTORY "${CMAKE_MATCH_1}")
        list(APPEND link_options "${arg}")
      endif()
    elseif(arg MATCHES "^-l")
      list(APPEND libs "${arg}")
    elseif(arg MATCHES "^-(MMD|MP|g|O[0-9s]?|Wall)$")
      # Dependency files, debug info, optimisation and warnings are the
      # build's own business.
    else()
      list(APPEND compile "${arg}")
    endif()
  endforeach()
  set(${out_compile} "${compile}" PARENT_SCOPE)
  set(${out_includes} "${includes}" PARENT_SCOPE)
  set(${out_libs} "${libs}" PARENT_SCOPE)
  set(${out_link_options} "${link_options}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${GNUSTEP_CONFIG} --objc-flags
                OUTPUT_VARIABLE _gs_objc_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GNUSTEP_CONFIG} --base-libs
                OUTPUT_VARIABLE _gs_base_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GNUSTEP_CONFIG} --gui-libs
                OUTPUT_VARIABLE _gs_gui_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_gs_objc_flags UNIX_COMMAND "${_gs_objc_flags}")
separate_arguments(_gs_base_libs UNIX_COMMAND "${_gs_base_libs}")
separate_arguments(_gs_gui_libs UNIX_COMMAND "${_gs_gui_libs}")

_tarnby_gnustep_split(_gs_compile _gs_includes _unused_libs _unused_link ${_gs_objc_flags})

foreach(kind base gui)
  _tarnby_gnustep_split(_gs_link_compile _gs_link_includes _gs_libs _gs_link_options ${_gs_${kind}_libs})
  add_library(tarnby_gnustep_${kind} INTERFACE)
  # Only Objective-C sources get GNUstep's flags: -fconstant-string-class and
  # the exception switches mean nothing to C and C++.
  target_compile_options(tarnby_gnustep_${kind} INTERFACE
    "$<$<COMPILE_LANGUAGE:OBJC,OBJCXX>:${_gs_compile}>"
    # gcc's Objective-C front ends default to older dialects than its C
    # and C++ ones.
    $<$<COMPILE_LANGUAGE:OBJC>:-std=gnu11>
    $<$<COMPILE_LANGUAGE:OBJCXX>:-std=gnu++17>
    # g++ warns about GNUstep's headers declaring types with internal linkage.
    $<$<COMPILE_LANGUAGE:OBJCXX>:-Wno-subobject-linkage>)
  target_include_directories(tarnby_gnustep_${kind} SYSTEM INTERFACE ${_gs_includes})
  target_link_options(tarnby_gnustep_${kind} INTERFACE ${_gs_link_options})
  target_link_libraries(tarnby_gnustep_${kind} INTERFACE ${_gs_libs})
endforeach()

# -Wall -Wextra for our own Objective-C (errors with TARNBY_WERROR), as
# tarnby_warnings does for C and C++.
add_library(tarnby_objc_warnings INTERFACE)
target_compile_options(tarnby_objc_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:OBJC,OBJCXX>:-Wall -Wextra $<$<BOOL:${TARNBY_WERROR}>:-Werror>>)
