# Build for 32-bit x86 Linux (Debian i386) with the host compiler in -m32
# mode. Needs: g++-12-multilib and the :i386 -dev packages of the libraries
# (scripts/cross-test installs them). Do not install gcc-multilib or
# g++-multilib: they remove the ARM cross compiler.
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

find_program(QXFB_I386_CC NAMES gcc-12 gcc REQUIRED)
find_program(QXFB_I386_CXX NAMES g++-12 g++ REQUIRED)
set(CMAKE_C_COMPILER ${QXFB_I386_CC})
set(CMAKE_CXX_COMPILER ${QXFB_I386_CXX})
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# These only seed the cache: whoever sets CMAKE_C_FLAGS or CMAKE_CXX_FLAGS on
# the command line must keep -m32 in them.

# Only the i386 multiarch libraries may be found, never the x86_64 ones.
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
  /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# An x86_64 kernel with 32-bit support runs the programs directly; where it
# has none, pass -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/".
