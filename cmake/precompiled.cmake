# Precompiled headers (CORVANE_PRECOMPILED_HEADERS): the outside headers that the asynchronous
# code parses in nearly every translation unit (Asio's core with its coroutines, fmt, the standard
# library's, and GoogleTest's in test code) are parsed once for each group of targets compiled
# with the same flags, into a header that every source of the group then loads in a fraction of
# the time. nlohmann-json stays out: a third of the units parse it, and loading it costs the others
# more than it saves those.
set(CORVANE_PRECOMPILED_HEADERS_LIST
  <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map>
  <variant> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/buffer.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)
set(CORVANE_PRECOMPILED_TEST_HEADERS_LIST <gtest/gtest.h>)

# Whether the target is made of our code: it links one of our libraries (every module links the
# base, which brings Asio), as opposed to a small X program of the tests.
function(corvane_pch_wanted target out)
  get_target_property(type ${target} TYPE)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(wanted FALSE)
  if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND libraries)
    foreach(library IN LISTS libraries)
      if(library MATCHES "^corvane")
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# A precompiled header is only taken by a compile with the same optimisation, the same
# position-independence and the same sanitizers: targets that share these share one. Programs
# compile as position-independent as libraries (CMakeLists.txt), so that both share it. Warning
# options do not matter, nor macros that its headers do not read (a library's *_DYN_LINK, the
# tests' folder names). GoogleTest programs and the tests' fixtures take GoogleTest's header too;
# the benchmarks, which borrow the fixtures but not GoogleTest, do not.
function(corvane_pch_group_key target out)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(FILTER options EXCLUDE REGEX "^-W")
  set(tests FALSE)
  if(NOT source_dir MATCHES "^${CMAKE_SOURCE_DIR}/bench(/|$)")
    foreach(library IN LISTS libraries)
      if(library MATCHES "^(GTest::|corvane_test_support$|corvane_link_testing$)")
        set(tests TRUE)
      endif()
    endforeach()
  endif()
  string(REPLACE ";" " " key "${tests}|${options}")
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# The target that compiles a group's header: an object library of one empty source, built with
# the flags and usage requirements of the group's first target, so that no target of the group
# waits for another's sources or links to take it.
function(corvane_pch_make_donor donor model tests)
  set(anchor ${CMAKE_BINARY_DIR}/precompiled/${donor}.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// The sources of a group of targets take the header precompiled with this one.\n")
  endif()
  add_library(${donor} OBJECT ${anchor})
  foreach(property COMPILE_OPTIONS LINK_LIBRARIES)
    get_target_property(value ${model} ${property})
    if(value)
      set_property(TARGET ${donor} PROPERTY ${property} ${value})
    endif()
  endforeach()
  set_target_properties(${donor} PROPERTIES UNITY_BUILD OFF)
  target_precompile_headers(${donor} PRIVATE ${CORVANE_PRECOMPILED_HEADERS_LIST})
  if(tests)
    target_precompile_headers(${donor} PRIVATE ${CORVANE_PRECOMPILED_TEST_HEADERS_LIST})
  endif()
endfunction()

# Gives every target of ours the precompiled header of its group. A source that includes Xlib's
# headers and is compiled on its own goes without: those are the X layer's small sources, which
# seldom parse Asio and would load far more than they parse. The batches of such sources
# (cmake/unity.cmake) take it. A source that must see its own includes alone says so with
# SKIP_PRECOMPILE_HEADERS.
function(corvane_precompile_outside_headers)
  corvane_every_target(targets)
  set(keys "")
  foreach(target IN LISTS targets)
    corvane_pch_wanted(${target} wanted)
    if(NOT wanted)
      continue()
    endif()
    corvane_pch_group_key(${target} key)
    list(FIND keys "${key}" group)
    if(group EQUAL -1)
      list(LENGTH keys group)
      list(APPEND keys "${key}")
      string(REGEX MATCH "^[A-Z]+" tests "${key}")
      corvane_pch_make_donor(corvane_precompiled_${group} ${target} ${tests})
    endif()
    target_precompile_headers(${target} REUSE_FROM corvane_precompiled_${group})
    corvane_mark_xlib_sources(${target} SKIP_PRECOMPILE_HEADERS)
  endforeach()
endfunction()
