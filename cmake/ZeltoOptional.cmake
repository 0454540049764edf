# Optional parts of the build.  The two libraries need only their own
# dependencies; every other part (tests, simulator, command-line tool,
# benchmarks, Python module, docs, fuzz targets) is built when what it needs
# is found and otherwise skipped with one status line naming the Debian
# packages that are missing.  With ZELTO_REQUIRE_ALL=ON a missing package is
# a configure error instead, so CI never skips a part silently.
#
# A part registers itself in one call, after its own find_package() calls:
#
#   zelto_optional_part(<part> "<label>" [OPTION <option> [OFF_HINT "<text>"]]
#                       [NEEDS <found-condition> <debian-package> ...])
#
# <found-condition> is a variable (e.g. GTest_FOUND) that is true when the
# dependency was found; each is followed by the Debian package that supplies
# it.  The result is ZELTO_HAVE_<part> in the caller's scope: ON when the
# part is built.  A part whose OPTION is OFF is left out without an error,
# also under ZELTO_REQUIRE_ALL; OFF_HINT is added to its status line.
#
#   find_package(benchmark CONFIG QUIET)
#   zelto_optional_part(bench "benchmarks" OPTION ZELTO_BUILD_BENCH NEEDS benchmark_FOUND libbenchmark-dev)
#   if(NOT ZELTO_HAVE_bench)
#     return()
#   endif()
#
# zelto_report_parts() at the end of the top-level file prints one line
# listing what is built.

function(zelto_optional_part part label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "OPTION;OFF_HINT" "NEEDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zelto_optional_part(${part}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  list(LENGTH arg_NEEDS needs_length)
  math(EXPR needs_odd "${needs_length} % 2")
  if(needs_odd)
    message(FATAL_ERROR "zelto_optional_part(${part}): NEEDS takes pairs of <found-condition> <debian-package>")
  endif()

  if(arg_OPTION AND NOT ${arg_OPTION})
    if(arg_OFF_HINT)
      message(STATUS "zelto: ${label} not built (${arg_OPTION}=OFF; ${arg_OFF_HINT})")
    else()
      message(STATUS "zelto: ${label} not built (${arg_OPTION}=OFF)")
    endif()
    set(ZELTO_HAVE_${part} OFF PARENT_SCOPE)
    return()
  endif()

  set(missing)
  while(arg_NEEDS)
    list(POP_FRONT arg_NEEDS condition package)
    if(NOT ${condition})
      list(APPEND missing ${package})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES missing)

  if(missing)
    list(JOIN missing ", " missing_text)
    if(ZELTO_REQUIRE_ALL)
      message(FATAL_ERROR "zelto: ${label} cannot be built: missing ${missing_text} "
        "(ZELTO_REQUIRE_ALL=ON; scripts/deps installs what is missing)")
    endif()
    message(STATUS "zelto: ${label} skipped: missing ${missing_text}")
    set(ZELTO_HAVE_${part} OFF PARENT_SCOPE)
  else()
    set_property(GLOBAL APPEND PROPERTY ZELTO_PARTS_BUILT "${label}")
    set(ZELTO_HAVE_${part} ON PARENT_SCOPE)
  endif()
endfunction()

function(zelto_report_parts)
  get_property(built GLOBAL PROPERTY ZELTO_PARTS_BUILT)
  set(text "zelto: building the libraries zelto_api and zelto_api_object")
  if(built)
    list(JOIN built ", " built_text)
    string(APPEND text "; ${built_text}")
  endif()
  message(STATUS "${text}")
endfunction()
