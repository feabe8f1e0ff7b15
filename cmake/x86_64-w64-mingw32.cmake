# Cross-compiling for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake ...
# (scripts/build-windows.sh does this). Programs and libraries carry their C and C++ runtime
# inside, so they need nothing beside them but our own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix threads model, which gives GCC 12 its std::thread and std::mutex on Windows. The
# compilers are named with their suffix: installing the win32 variant switches the plain
# x86_64-w64-mingw32-g++ to it without a word.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Windows libraries come from mingw-w64's own tree and from CMAKE_PREFIX_PATH (libusb, built by
# scripts/build-libusb-windows.sh), never from the machine's Linux folders.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Likewise pkg-config reads the .pc files in CMAKE_PREFIX_PATH, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)

# libgcc, libstdc++ and winpthread linked in, so that no runtime DLL has to be shipped.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
