# vexo_library_layer(TARGET EXPORT_NAME name SOURCES file... HEADERS file... [LINKS lib...])
#
# One layer of the library: the static library lib<target with "-" for "_">.a,
# exported as Vexo::<name>, linking the layers below it (LINKS). HEADERS are
# what other tools include and get installed; the folder's other headers are
# the layer's own.
function(vexo_library_layer target)
  cmake_parse_arguments(L "" "EXPORT_NAME" "SOURCES;HEADERS;LINKS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  string(REPLACE "_" "-" output_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${L_EXPORT_NAME} OUTPUT_NAME ${output_name})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${L_HEADERS})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
  # Its headers are C++17: a usage requirement, carried to every program that
  # uses the library and to the installed package.
  target_compile_features(${target} PUBLIC cxx_std_17)
  vexo_warnings(${target})
endfunction()
