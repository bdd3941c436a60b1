# The firmware image quorel for the STM32F10x medium-density board, and main.o, the relocatable
# object of src/main kept as an output of its own (it holds the assertion hooks, which the image
# drops by section garbage collection). Included by the top-level CMakeLists.txt when cross
# compiling.

# The BTM222 pairing PIN is a build setting; no PIN stands in the source.
set(QUOREL_PIN "" CACHE STRING
    "Pairing PIN of the BTM222 module: exactly four ASCII digits. Empty builds a simulation image (PIN 1234) that must not be flashed")
if(QUOREL_PIN STREQUAL "")
  set(quorel_pin 1234)
  set(quorel_simulation_image ON)
  message(STATUS "QUOREL_PIN is not set: simulation image with PIN 1234, marked by the symbol "
                 "quorel_simulation_pin and not for a real board (set -DQUOREL_PIN=<4 digits>)")
elseif(QUOREL_PIN MATCHES "^[0-9][0-9][0-9][0-9]$")
  set(quorel_pin ${QUOREL_PIN})
  set(quorel_simulation_image OFF)
else()
  message(FATAL_ERROR "QUOREL_PIN must be exactly four ASCII digits 0-9 (for example "
                      "-DQUOREL_PIN=4711), not \"${QUOREL_PIN}\"")
endif()

set(quorel_linker_script ${CMAKE_SOURCE_DIR}/Libraries/CMSIS/stm32f10x_md_flash.ld)

# Compiler settings of every firmware source; other images of this tree may link it too.
add_library(quorel_firmware_options INTERFACE)
target_compile_options(quorel_firmware_options INTERFACE
  -Os
  # Debug information for GDB; it lives in the ELF only, never in flash.
  -g
  -ffunction-sections -fdata-sections -fno-common
  # No hidden calls to memcpy/memset: nothing of the C library is linked.
  -fno-tree-loop-distribute-patterns
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
  -Wall -Wextra -Wconversion -Wshadow -Werror)
target_include_directories(quorel_firmware_options INTERFACE
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/Libraries/CMSIS
  ${CMAKE_SOURCE_DIR}/Libraries/STM32F10x_StdPeriph_Driver/inc)

add_library(quorel_main OBJECT src/main.cpp)
target_link_libraries(quorel_main PRIVATE quorel_firmware_options)
target_compile_definitions(quorel_main PRIVATE QUOREL_PIN="${quorel_pin}")

add_executable(quorel
  $<TARGET_OBJECTS:quorel_main>
  src/stm32f10x_it.cpp
  src/system_stm32f10x.cpp
  Libraries/CMSIS/startup_stm32f10x_md.cpp
  Libraries/STM32F10x_StdPeriph_Driver/src/stm32f10x_flash.cpp
  Libraries/STM32F10x_StdPeriph_Driver/src/stm32f10x_gpio.cpp
  Libraries/STM32F10x_StdPeriph_Driver/src/stm32f10x_nvic.cpp
  Libraries/STM32F10x_StdPeriph_Driver/src/stm32f10x_rcc.cpp
  Libraries/STM32F10x_StdPeriph_Driver/src/stm32f10x_usart.cpp)
target_link_libraries(quorel PRIVATE quorel_firmware_options gcc)
set_target_properties(quorel PROPERTIES
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${quorel_linker_script})
target_link_options(quorel PRIVATE
  -T${quorel_linker_script}
  -nostartfiles -nostdlib
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/quorel.map
  -Wl,--print-memory-usage)
if(quorel_simulation_image)
  # An absolute symbol: it marks the image for the flash script and costs no flash.
  target_link_options(quorel PRIVATE -Wl,--defsym=quorel_simulation_pin=1)
endif()

add_custom_command(TARGET quorel POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:quorel> ${CMAKE_BINARY_DIR}/quorel.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:quorel> ${CMAKE_BINARY_DIR}/quorel.hex
  BYPRODUCTS ${CMAKE_BINARY_DIR}/quorel.bin ${CMAKE_BINARY_DIR}/quorel.hex
             ${CMAKE_BINARY_DIR}/quorel.map
  VERBATIM)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:quorel_main> ${CMAKE_BINARY_DIR}/main.o
  DEPENDS $<TARGET_OBJECTS:quorel_main>
  VERBATIM)
add_custom_target(quorel_main_object ALL DEPENDS ${CMAKE_BINARY_DIR}/main.o)

# Runs on every build, so the image's memory use is always in the build log.
add_custom_target(quorel_size ALL
  COMMAND ${CMAKE_SIZE} -A $<TARGET_FILE:quorel>
  COMMAND ${CMAKE_SIZE} -B $<TARGET_FILE:quorel>
  DEPENDS quorel
  VERBATIM)
