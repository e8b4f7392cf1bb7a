# Every outside library, found once, as imported targets the modules link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS system url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# Unicode case mapping (looking a paired host up by its name).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# PulseAudio's client library: the Linux sound layer (playback devices, loopback capture,
# playback); the simple API serves the test fixture's players and recorders.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
# libx265 on its own, for a software encoder whose rate changes as it runs.
pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
# X11 with the extensions the Linux display, capture, input, cursor, clipboard and window layers
# use (Composite keeps covered windows' contents for their pictures; the screen saver extension
# keeps the screen on during a session).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xrandr xext xfixes xdamage xtst xrender xcomposite xi xscrnsaver)
# logind on the system bus: the sleep inhibitor and the word before the PC sleeps.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The pairing link's QR code.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The tray's panes draw their text with FreeType's glyphs, shaped by HarfBuzz; the text stack
# they share with the client window (src/typeset) puts lines in order with FriBidi where scripts
# run right to left and takes fontconfig's other fonts for characters a text's own font lacks.
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# The PNG writer of cursor pictures and of the pairing link's QR code.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# JPEG pictures of windows and displays.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The client window: Dear ImGui (Debian's static library carries the GLFW and OpenGL 3 back ends)
# on a GLFW window with an OpenGL context; OpenGL itself for the window's textures and its
# screenshots. Only the platform's window runner and the client's window layer use them.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(GL REQUIRED IMPORTED_TARGET gl)

# ngtcp2 1.x: the system's when it is new enough, else the static build scripts/setup
# makes inside the build folder.
set(CORVANE_NGTCP2_PREFIX "${CMAKE_BINARY_DIR}/_deps/ngtcp2" CACHE PATH "Where scripts/setup installs ngtcp2")
set(ENV{PKG_CONFIG_PATH} "${CORVANE_NGTCP2_PREFIX}/lib/pkgconfig:${CORVANE_NGTCP2_PREFIX}/lib/x86_64-linux-gnu/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(NGTCP2 IMPORTED_TARGET libngtcp2>=1.0 libngtcp2_crypto_gnutls>=1.0)
if(NOT NGTCP2_FOUND)
  message(FATAL_ERROR "ngtcp2 1.x not found; run scripts/setup, which builds it into ${CORVANE_NGTCP2_PREFIX}")
endif()

add_library(corvane_asio INTERFACE)
target_link_libraries(corvane_asio INTERFACE Boost::boost Boost::system Threads::Threads)
# -pthread, as GCC and clang ask of threaded code, also where the C library needs no -lpthread:
# it defines _REENTRANT, which some libraries' flags define and Boost's configuration reads, for
# every source alike, so that all of them can share one precompiled Asio (cmake/precompiled.cmake).
target_compile_options(corvane_asio INTERFACE -pthread)
# Asio finds each thread's memory cache (coroutine frames, handlers) through a __thread
# variable. A coroutine resumed on another runtime thread may go on using the address the
# compiler took before it was suspended (clang 16 does, inlining the frame allocator into a
# coroutine's body), and then two threads share one cache: frames handed out twice, heap
# corruption. Without the keyword Asio reads the variable through pthread_getspecific, a call
# no compiler keeps across a suspension.
target_compile_definitions(corvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE
  BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)

# The fuzz-only tree runs some unit tests too.
find_package(GTest REQUIRED)
if(NOT CORVANE_FUZZ_ONLY)
  find_package(benchmark REQUIRED)
endif()
