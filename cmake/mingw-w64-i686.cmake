# Cross-build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(DORNAVEL_MINGW_CXX i686-w64-mingw32-g++)
if(NOT DORNAVEL_MINGW_CXX)
  message(FATAL_ERROR "The Windows build needs MinGW-w64: apt-get install g++-mingw-w64-i686")
endif()
set(CMAKE_CXX_COMPILER ${DORNAVEL_MINGW_CXX})
# The version resource and the manifest; a host windres would build them for
# another target.
find_program(DORNAVEL_MINGW_WINDRES i686-w64-mingw32-windres)
if(NOT DORNAVEL_MINGW_WINDRES)
  message(FATAL_ERROR "The Windows build needs MinGW-w64's windres: apt-get install binutils-mingw-w64-i686")
endif()
set(CMAKE_RC_COMPILER ${DORNAVEL_MINGW_WINDRES})

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
