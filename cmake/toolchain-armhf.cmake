# Cross build for 32-bit ARM Linux, hard-float (Debian armhf).
# Needs: g++-arm-linux-gnueabihf, qemu-user and the :armhf -dev packages of
# the libraries (scripts/cross-test installs them).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The armhf libraries live in the multiarch folders of the host root; only
# they may be found, never the x86_64 ones beside them.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
  /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# No binfmt handler is assumed: test programs run through the emulator.
# "-L /" makes it use the armhf loader and libc installed by multiarch
# (the one under /usr/arm-linux-gnueabihf does not match them).
#
# qemu-user maps the guest's real-time signals onto the host's from host
# SIGRTMIN+2 on, so the guest's two highest, SIGRTMAX-1 and SIGRTMAX, have
# no host signal: sending them fails with EINVAL and they never arrive. The
# engine counts its service signals down from SIGRTMAX-1. A small preloaded
# library makes the emulated programs see a SIGRTMAX two lower, so that
# every signal counted from it can be delivered. The loader is run as the
# program to preload it, which keeps LD_PRELOAD out of the environment of
# the (host) programs the tests start. A CMAKE_CROSSCOMPILING_EMULATOR
# given on the command line is kept.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QXFB_QEMU_ARM qemu-arm)
  set(qxfb_loader /lib/ld-linux-armhf.so.3)
  set(qxfb_shim ${CMAKE_BINARY_DIR}/qemu-sigrtmax/libsigrtmax.so)
  if(QXFB_QEMU_ARM AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/" AND EXISTS ${qxfb_loader})
    if(NOT EXISTS ${qxfb_shim})
      file(WRITE ${CMAKE_BINARY_DIR}/qemu-sigrtmax/sigrtmax.c
        "#include <signal.h>\n"
        "/* qemu-user can not deliver the two highest real-time signals. */\n"
        "int __libc_current_sigrtmax(void) { return __SIGRTMAX - 2; }\n")
      execute_process(
        COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O2 -o ${qxfb_shim}
          ${CMAKE_BINARY_DIR}/qemu-sigrtmax/sigrtmax.c
        RESULT_VARIABLE qxfb_shim_rc)
      if(NOT qxfb_shim_rc EQUAL 0)
        message(FATAL_ERROR "can not build ${qxfb_shim}")
      endif()
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QXFB_QEMU_ARM} -L / ${qxfb_loader} --preload ${qxfb_shim})
  elseif(QXFB_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QXFB_QEMU_ARM} -L /)
  endif()
endif()
