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

# The programs' debug information (line tables: some two thirds of a test program's size) is
# written compressed, which halves what a build leaves on the disk; the symbolizers and gdb read
# it as it is.
get_directory_property(link_options LINK_OPTIONS)
set(CMAKE_REQUIRED_LINK_OPTIONS ${link_options})
check_linker_flag(CXX -Wl,--compress-debug-sections=zlib CORVANE_HAS_COMPRESSED_DEBUG)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(CORVANE_HAS_COMPRESSED_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Static libraries are thin archives: they name their objects instead of holding a second copy
# of each.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
