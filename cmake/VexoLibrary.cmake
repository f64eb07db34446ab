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
  # Usage requirements, carried to every program that uses the library and to
  # the installed package: its headers are C++17, and the router's 32-bit
  # build reaches files and offsets up to 4 GiB only with a 64-bit off_t (the
  # C library then opens and seeks large files too). A program's own stat
  # or open of the files the library examines must see them the same way.
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_definitions(${target} PUBLIC _FILE_OFFSET_BITS=64)
  vexo_warnings(${target})
endfunction()

# vexo_legacy_digests(TARGET): the target's own sources digest with
# libcrypto's legacy MD5_*/SHA1_* calls, declared without deprecation at the
# 1.1.1 API level, and it links libcrypto. Both are the target's own: no
# header of the library includes OpenSSL's, so neither reaches its users'
# compiles (a static library's users still link libcrypto).
function(vexo_legacy_digests target)
  target_compile_definitions(${target} PRIVATE OPENSSL_API_COMPAT=0x10101000L)
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto)
endfunction()
