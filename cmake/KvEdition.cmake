# Editions of the built-in configuration.
#
# kv_add_edition(<target> <edition file> [OVERLAY <file>...] [SYMBOL <name>])
#   Makes the static library <target> holding the configuration blob generated
#   from the edition file and its overlays (later files replace, add or remove
#   entries). Build settings written @NAME@ in the files are expanded first.
#   By default the library defines the blob g_pu1ConfigProjTBNATolven and
#   KvConfigData/KvConfigDataLen, so a program links exactly one such edition;
#   with SYMBOL it defines only the blob, under that name, for tests that hold
#   several editions as data.

# The maker's vendor id as four upper-case hex digits, for id lists in texts.
if(NOT KV_MAKER_VENDOR_ID MATCHES "^0[xX][0-9A-Fa-f]+$")
  message(FATAL_ERROR "KV_MAKER_VENDOR_ID must be written 0x<hex>: ${KV_MAKER_VENDOR_ID}")
endif()
math(EXPR _kv_vid "${KV_MAKER_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
if(_kv_vid GREATER 0xFFFF)
  message(FATAL_ERROR "KV_MAKER_VENDOR_ID does not fit 16 bits: ${KV_MAKER_VENDOR_ID}")
endif()
string(REGEX REPLACE "^0x" "" _kv_vid "${_kv_vid}")
string(TOUPPER "000${_kv_vid}" _kv_vid)
string(REGEX MATCH "....$" KV_MAKER_VENDOR_HEX "${_kv_vid}")

function(kv_add_edition target edition)
  cmake_parse_arguments(A "" "SYMBOL" "OVERLAY" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/edition-${target})
  set(inputs)
  set(n 0)
  foreach(f ${edition} ${A_OVERLAY})
    get_filename_component(abs ${f} ABSOLUTE)
    get_filename_component(name ${f} NAME)
    configure_file(${abs} ${dir}/${n}-${name} @ONLY)
    list(APPEND inputs ${dir}/${n}-${name})
    math(EXPR n "${n} + 1")
  endforeach()
  set(args)
  if(A_SYMBOL)
    list(APPEND args --symbol ${A_SYMBOL})
  endif()
  add_custom_command(
    OUTPUT ${dir}/${target}.c
    COMMAND kv_edition_gen --out ${dir}/${target}.c ${args} ${inputs}
    DEPENDS kv_edition_gen ${inputs}
    COMMENT "Generating the configuration blob of ${target}"
    VERBATIM)
  add_library(${target} STATIC ${dir}/${target}.c)
endfunction()
