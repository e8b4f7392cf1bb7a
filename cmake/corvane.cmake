# corvane_module(<name> [DEPS targets...])
# One static library per module: public headers under src/<name>/include/corvane/<name>,
# private sources and headers (every .cpp in src/<name>, subfolders included) beside them,
# included by their path inside the module ("state/settings.hpp"). Each platform's own
# implementations sit in a folder named after it (src/platform/linux); only this system's is built.
# corvane::<name>_internals gives white-box code (tests, benchmarks, fuzz targets) the private
# headers too.
set(CORVANE_PLATFORM_FOLDER linux)
set(CORVANE_OTHER_PLATFORM_FOLDERS windows macos)
function(corvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(other IN LISTS CORVANE_OTHER_PLATFORM_FOLDERS)
    list(FILTER sources EXCLUDE REGEX "/${other}/")
  endforeach()
  if(CORVANE_FUZZ_ONLY AND sources)
    # Only what the fuzz targets can reach (see cmake/reached_sources.py); a module they do not
    # reach at all stays whole, as its library must not be empty.
    set(reached "")
    foreach(source IN LISTS sources)
      if(source IN_LIST CORVANE_FUZZ_REACHED)
        list(APPEND reached ${source})
      endif()
    endforeach()
    if(reached)
      set(sources ${reached})
    endif()
  endif()
  set(target corvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(corvane::${name} ALIAS ${target})
  add_library(${target}_internals INTERFACE)
  target_include_directories(${target}_internals INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_internals INTERFACE ${target})
  add_library(corvane::${name}_internals ALIAS ${target}_internals)
  set_property(GLOBAL APPEND PROPERTY CORVANE_MODULE_INTERNALS ${target}_internals)
  set_property(GLOBAL APPEND PROPERTY CORVANE_MODULE_TARGETS ${target})
endfunction()

# Every module library, for executables that may use any of them (tests, benchmarks, fuzzers).
function(corvane_all_modules out)
  get_property(targets GLOBAL PROPERTY CORVANE_MODULE_TARGETS)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every target of the build, in the order of the folders that make them: for the passes over all
# targets once they are all made (cmake/unity.cmake, cmake/precompiled.cmake).
function(corvane_every_target out)
  set(found "")
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND found ${targets})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every module library with its private headers, for white-box code.
function(corvane_all_internals out)
  get_property(targets GLOBAL PROPERTY CORVANE_MODULE_INTERNALS)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The unit tests of one tests/ folder that the fuzz-only tree builds and runs too, under its
# sanitizers: those that need no compiled test fixture (a fixture with a source of its own under
# tests/ would bring in the whole test support library, and with it every module).
function(corvane_fuzz_tree_tests folder out)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  set(kept "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"")
    set(standalone TRUE)
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      string(REGEX REPLACE "\\.hpp$" ".cpp" fixture_source "${header}")
      if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${fixture_source})
        set(standalone FALSE)
      endif()
    endforeach()
    if(standalone)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# The tests/ folders whose stand-alone unit tests the fuzz-only tree runs.
set(CORVANE_FUZZ_TREE_TEST_FOLDERS base protocol link)

# The command that prints the module sources the fuzz-only tree's programs reach
# (cmake/reached_sources.py), with ARGN before the programs' sources: the fuzz targets and the
# unit tests it runs.
function(corvane_fuzz_reach_command out)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(folder IN LISTS CORVANE_FUZZ_TREE_TEST_FOLDERS)
    corvane_fuzz_tree_tests(${folder} tests)
    list(APPEND fuzz_sources ${tests})
  endforeach()
  string(REPLACE ";" "," order "${CORVANE_MODULES}")
  set(${out} ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/reached_sources.py ${CMAKE_SOURCE_DIR}
      --order ${order} ${ARGN} ${fuzz_sources} PARENT_SCOPE)
endfunction()

# The module sources the fuzz targets reach, for the fuzz-only build (CORVANE_FUZZ_REACHED).
# Found again whenever a source or header changes.
function(corvane_find_fuzz_reach)
  file(GLOB fuzz_sources ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(folder IN LISTS CORVANE_FUZZ_TREE_TEST_FOLDERS)
    corvane_fuzz_tree_tests(${folder} tests)
    list(APPEND fuzz_sources ${tests})
  endforeach()
  file(GLOB_RECURSE module_files ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fuzz_sources} ${module_files})
  corvane_fuzz_reach_command(command)
  # Its count of the picked sources goes to standard error, where scripts/fuzz shows it.
  execute_process(COMMAND ${command} OUTPUT_VARIABLE reached RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "cmake/reached_sources.py failed")
  endif()
  string(REPLACE "\n" ";" reached "${reached}")
  set(CORVANE_FUZZ_REACHED "${reached}" PARENT_SCOPE)
endfunction()
