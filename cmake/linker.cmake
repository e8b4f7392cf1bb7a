# The linker: mold, else lld, else the compiler's own (GNU ld). A clean build links some seventy
# programs that each take in most modules (far larger under the sanitizers), and GNU ld spends
# several times as long on each as either of the others.
set(CORVANE_LINKER auto CACHE STRING
    "The linker: auto (mold, else lld, else the compiler's default), mold, lld or default")
set_property(CACHE CORVANE_LINKER PROPERTY STRINGS auto mold lld default)

include(CheckLinkerFlag)
if(CORVANE_LINKER STREQUAL "auto")
  check_linker_flag(CXX -fuse-ld=mold CORVANE_HAS_MOLD)
  if(CORVANE_HAS_MOLD)
    add_link_options(-fuse-ld=mold)
  else()
    check_linker_flag(CXX -fuse-ld=lld CORVANE_HAS_LLD)
    if(CORVANE_HAS_LLD)
      add_link_options(-fuse-ld=lld)
    else()
      message(STATUS "Linking with the compiler's default linker: no mold or lld here (scripts/setup installs mold)")
    endif()
  endif()
elseif(NOT CORVANE_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${CORVANE_LINKER})
endif()
