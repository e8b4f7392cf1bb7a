# corvane_module(<name> [DEPS targets...])
# One static library per module: public headers under src/<name>/include/corvane/<name>,
# private sources (every .cpp in src/<name>, subfolders included, main.cpp excepted) beside them.
function(corvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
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
  set_property(GLOBAL APPEND PROPERTY CORVANE_MODULE_TARGETS ${target})
endfunction()

# Every module library, for executables that may use any of them (tests, benchmarks, fuzzers).
function(corvane_all_modules out)
  get_property(targets GLOBAL PROPERTY CORVANE_MODULE_TARGETS)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
