# corvane_models(<out-var> NAMESPACE <ns> INCLUDE_PREFIX <dir> DEFINITIONS <file.toml>...)
#
# Generates one header and one source per model definition into ${CMAKE_BINARY_DIR}/gen/<dir>
# at build time and gives the generated files in <out-var>, to be passed to
# corvane_library(... GENERATED ${<out-var>}). Include them as "<dir>/<stem>.h".
function(corvane_models out_var)
  cmake_parse_arguments(ARG "" "NAMESPACE;INCLUDE_PREFIX" "DEFINITIONS" ${ARGN})
  set(outdir ${CMAKE_BINARY_DIR}/gen/${ARG_INCLUDE_PREFIX})
  set(generator ${CMAKE_SOURCE_DIR}/tools/modelgen/modelgen.py)
  set(outputs "")
  foreach(def IN LISTS ARG_DEFINITIONS)
    get_filename_component(stem ${def} NAME_WE)
    list(APPEND outputs ${outdir}/${stem}.h ${outdir}/${stem}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND /usr/bin/python3 ${generator} --out ${outdir} --namespace ${ARG_NAMESPACE}
            --include-prefix ${ARG_INCLUDE_PREFIX} ${ARG_DEFINITIONS}
    DEPENDS ${ARG_DEFINITIONS} ${generator}
    COMMENT "Generating records of ${ARG_INCLUDE_PREFIX}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
