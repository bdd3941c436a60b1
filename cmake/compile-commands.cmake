# Writes the root compile_commands.json for editors: the commands of the build folders given in
# DIRS (a ;-list, those that exist), in one file.
#   cmake -DDIRS="build/firmware;build/host" -P cmake/compile-commands.cmake
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# Built as a plain string: a command may hold a semicolon, which a CMake list would split at.
set(joined "")
foreach(dir IN LISTS DIRS)
  set(database "${root}/${dir}/compile_commands.json")
  if(EXISTS "${database}")
    file(READ "${database}" text)
    # Each database is one JSON array: keep what lies between its brackets.
    string(REGEX REPLACE "^[ \t\r\n]*\\[(.*)\\][ \t\r\n]*$" "\\1" inner "${text}")
    string(STRIP "${inner}" inner)
    if(NOT inner STREQUAL "" AND NOT joined STREQUAL "")
      string(APPEND joined ",\n")
    endif()
    string(APPEND joined "${inner}")
  endif()
endforeach()
set(out "${root}/compile_commands.json")
set(new "[\n${joined}\n]\n")
set(old "")
if(EXISTS "${out}")
  file(READ "${out}" old)
endif()
if(NOT old STREQUAL new)
  file(WRITE "${out}" "${new}")
endif()
