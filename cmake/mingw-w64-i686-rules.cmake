# Read after CMake's own rules for each language of the MinGW-w64 build
# (CMAKE_USER_MAKE_RULES_OVERRIDE in mingw-w64-i686.cmake).
#
# windres runs "i686-w64-mingw32-gcc -E -xc -DRC_INVOKED" unless told
# otherwise; given a preprocessor, it passes none of those arguments itself.
set(CMAKE_RC_COMPILE_OBJECT
  "<CMAKE_RC_COMPILER> --preprocessor=${DORNAVEL_MINGW_RC_PREPROCESSOR} --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED -O coff <DEFINES> <INCLUDES> <FLAGS> <SOURCE> <OBJECT>")
