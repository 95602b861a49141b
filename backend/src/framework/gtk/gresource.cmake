# velkin_gtk_add_resource(<target> C_NAME <name> SOURCE_DIR <dir> PREFIX </prefix>)
# Compiles every file below SOURCE_DIR into <target> as a GResource bundle that the program
# registers by calling `<name>_register_resource()`. The file list is taken at build time;
# the glob below only tells CMake when to look again.
find_program(VELKIN_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(velkin_gtk_add_resource target)
  cmake_parse_arguments(R "" "C_NAME;SOURCE_DIR;PREFIX" "" ${ARGN})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_gresource_xml.cmake)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${R_SOURCE_DIR}/*")
  set(xml ${CMAKE_CURRENT_BINARY_DIR}/${R_C_NAME}.gresource.xml)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${R_C_NAME}.c)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${R_SOURCE_DIR} -DPREFIX=${R_PREFIX} -DOUTPUT=${xml}
            -P ${script}
    COMMAND ${VELKIN_GLIB_COMPILE_RESOURCES} --sourcedir=${R_SOURCE_DIR} --generate-source --manual-register
            --c-name=${R_C_NAME} --target=${source} ${xml}
    DEPENDS ${inputs} ${script}
    COMMENT "Embedding ${R_SOURCE_DIR} as ${R_PREFIX}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
