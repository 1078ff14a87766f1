# Cross-build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# Every tool by its full name: the short names (i686-w64-mingw32-g++, -gcc,
# -gcc-ar...) are Debian alternatives that may point to the -posix compiler,
# which builds another dornavel.exe from the same commit. The -win32 one is
# the one that needs no threads library.
set(dornavel_mingw_tools
  CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32
  CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32
  CMAKE_CXX_COMPILER_AR i686-w64-mingw32-gcc-ar-win32
  CMAKE_CXX_COMPILER_RANLIB i686-w64-mingw32-gcc-ranlib-win32
  CMAKE_C_COMPILER_AR i686-w64-mingw32-gcc-ar-win32
  CMAKE_C_COMPILER_RANLIB i686-w64-mingw32-gcc-ranlib-win32
  # binutils has one of each, with no thread model.
  CMAKE_RC_COMPILER i686-w64-mingw32-windres
  CMAKE_AR i686-w64-mingw32-ar
  CMAKE_RANLIB i686-w64-mingw32-ranlib
  CMAKE_LINKER i686-w64-mingw32-ld
  CMAKE_NM i686-w64-mingw32-nm
  CMAKE_OBJCOPY i686-w64-mingw32-objcopy
  CMAKE_OBJDUMP i686-w64-mingw32-objdump
  CMAKE_STRIP i686-w64-mingw32-strip
  CMAKE_DLLTOOL i686-w64-mingw32-dlltool
  CMAKE_ADDR2LINE i686-w64-mingw32-addr2line
  CMAKE_READELF i686-w64-mingw32-readelf)
while(dornavel_mingw_tools)
  list(POP_FRONT dornavel_mingw_tools variable tool)
  find_program(DORNAVEL_${variable} ${tool})
  if(NOT DORNAVEL_${variable})
    message(FATAL_ERROR "The Windows build needs ${tool}: "
      "apt-get install g++-mingw-w64-i686 binutils-mingw-w64-i686")
  endif()
  set(${variable} ${DORNAVEL_${variable}})
endwhile()

# windres preprocesses the version resource and the manifest with the
# compiler of its own prefix, which is the alternative again.
set(DORNAVEL_MINGW_RC_PREPROCESSOR ${DORNAVEL_CMAKE_C_COMPILER})
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-i686-rules.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
