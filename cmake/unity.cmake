# Unity builds (CORVANE_UNITY_BUILD): every target compiles its sources in batches, each batch one
# translation unit, so the heavy headers are parsed and their templates instantiated once a batch.
# Sources of one target therefore share file-local names; keep anonymous-namespace and static names
# telling enough not to collide.

# Sets the source property given on each of the target's sources that includes one of Xlib's
# headers itself.
function(corvane_mark_xlib_sources target property)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    if(NOT source MATCHES "\\.cpp$" OR NOT EXISTS ${source})
      continue()
    endif()
    file(STRINGS ${source} x11_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
    if(x11_includes)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES ${property} ON)
    endif()
  endforeach()
endfunction()

# Xlib's headers define macros with everyday names (Status, None, Bool, True, False, Success,
# Always...), which would rewrite the code of every source after them in a batch; a source that
# includes them is compiled on its own.
function(corvane_unity_keep_x11_apart)
  corvane_every_target(targets)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(type ${target} TYPE)
    if(NOT unity OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    corvane_mark_xlib_sources(${target} SKIP_UNITY_BUILD_INCLUSION)
  endforeach()
endfunction()
