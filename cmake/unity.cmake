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

# The folders of the window systems' headers, whose macros have everyday names.
set(CORVANE_WINDOW_SYSTEM_HEADERS "<(X11|xcb|GL|GLFW|EGL)/")

# Whether a source's include line brings in Xlib's headers or a window system's (directly, or
# through a header of ours that includes them). A header of ours is looked for next to the source,
# then in the folders of `header_roots` (set by corvane_unity_keep_x11_apart).
function(corvane_include_is_x11 line source_dir out)
  set(${out} TRUE PARENT_SCOPE)
  # The key symbols' headers define only XK_ names.
  if(line MATCHES "${CORVANE_WINDOW_SYSTEM_HEADERS}" AND NOT line MATCHES "<X11/(keysym|keysymdef|XF86keysym)\\.h>")
    return()
  endif()
  if(line MATCHES "\"([^\"]+)\"")
    set(name ${CMAKE_MATCH_1})
    foreach(root IN ITEMS ${source_dir} ${header_roots})
      if(EXISTS ${root}/${name})
        file(STRINGS ${root}/${name} x11_includes
             REGEX "^[ \t]*#[ \t]*include[ \t]*${CORVANE_WINDOW_SYSTEM_HEADERS}" LIMIT_COUNT 1)
        if(NOT x11_includes)
          set(${out} FALSE PARENT_SCOPE)
        endif()
        return()
      endif()
    endforeach()
    # A header not found here is left where the source includes it.
    return()
  endif()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The include lines that open a source, up to its first line of code or of anything else and up
# to its first include of Xlib's headers: what the source parses before Xlib's macros exist.
# A header next to the source is named by its path.
function(corvane_includes_before_x11 source out)
  cmake_path(GET source PARENT_PATH source_dir)
  file(STRINGS ${source} lines REGEX "^[ \t]*#|^[A-Za-z_]")
  set(found "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]+[>\"])")
      break()
    endif()
    set(include ${CMAKE_MATCH_1})
    corvane_include_is_x11("${line}" ${source_dir} x11)
    if(x11)
      break()
    endif()
    if(include MATCHES "^\"(.+)\"$")
      if(EXISTS ${source_dir}/${CMAKE_MATCH_1})
        set(include "\"${source_dir}/${CMAKE_MATCH_1}\"")
      endif()
    endif()
    list(APPEND found "${include}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Xlib's headers define macros with everyday names (Status, None, Bool, True, False, Success,
# Always...), which would rewrite the code of every source after them in a batch. A target's
# sources that include them are batched apart from its other sources, in batches of their own
# (${CMAKE_BINARY_DIR}/x11_batches): each batch first includes the headers its sources include
# before Xlib's, so that every header parses as it does in its source alone, then the sources.
function(corvane_unity_keep_x11_apart)
  corvane_every_target(targets)
  # Where the headers of ours that the sources include live.
  file(GLOB header_roots LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/* ${CMAKE_SOURCE_DIR}/src/*/include
       ${CMAKE_SOURCE_DIR}/tools/*)
  list(PREPEND header_roots ${CMAKE_SOURCE_DIR}/tests)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(type ${target} TYPE)
    if(NOT unity OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(batch_size ${target} UNITY_BUILD_BATCH_SIZE)
    corvane_mark_xlib_sources(${target} CORVANE_INCLUDES_XLIB)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(batched "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
      if(NOT source MATCHES "\\.cpp$" OR NOT EXISTS ${source})
        continue()
      endif()
      get_source_file_property(x11 ${source} TARGET_DIRECTORY ${target} CORVANE_INCLUDES_XLIB)
      get_source_file_property(skip ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT x11 OR skip)
        continue()
      endif()
      # Xlib's internal header defines min and max as macros too: its source stays on its own.
      file(STRINGS ${source} internals REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/Xlibint\\.h>" LIMIT_COUNT 1)
      if(internals)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        list(APPEND batched ${source})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count EQUAL 0)
      continue()
    elseif(count EQUAL 1)
      set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    set(index 0)
    set(members "")
    foreach(source IN LISTS batched)
      list(APPEND members ${source})
      list(LENGTH members n)
      if(n EQUAL batch_size)
        corvane_write_x11_batch(${target} ${index} "${members}")
        math(EXPR index "${index} + 1")
        set(members "")
      endif()
    endforeach()
    if(members)
      corvane_write_x11_batch(${target} ${index} "${members}")
    endif()
  endforeach()
endfunction()

# One batch of a target's sources that include Xlib's headers: the batch is compiled in their
# place. The build configures again when one of them changes, as its includes may have.
function(corvane_write_x11_batch target index members)
  set(prelude "")
  set(body "")
  foreach(source IN LISTS members)
    corvane_includes_before_x11(${source} includes)
    foreach(include IN LISTS includes)
      string(APPEND prelude "#include ${include}\n")
    endforeach()
    string(APPEND body "#include \"${source}\"\n")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  endforeach()
  set(batch ${CMAKE_BINARY_DIR}/x11_batches/${target}_${index}.cpp)
  file(GENERATE OUTPUT ${batch} CONTENT
    "// ${target}'s sources that include Xlib's headers (cmake/unity.cmake), after the headers they include before Xlib's.\n${prelude}\n${body}")
  target_sources(${target} PRIVATE ${batch})
  set_source_files_properties(${batch} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
