# Checks, with arm-none-eabi-nm, the names that a debugger, the flash script and the board's
# tests find by C linkage in the image, and that main.o holds the assertion hooks that the
# image leaves out. Run as: cmake -DNM=... -DIMAGE=... -DOBJECT=... -P check_symbols.cmake
set(image_names
  g_pfnVectors Reset_Handler Default_Handler SystemInit main
  NMI_Handler HardFault_Handler MemManage_Handler BusFault_Handler UsageFault_Handler
  SVC_Handler DebugMon_Handler PendSV_Handler SysTick_Handler USART2_IRQHandler
  RxBuffer RxCounter TxBuffer TxLength TxCounter TxStatus_Buffer
  SendDataToBTM222 Reset_BTM222
  Configuration_RCC Configuration_GPIO Configuration_BTM222 Configuration_Interrupts
  RCC_DeInit RCC_HSEConfig RCC_WaitForHSEStartUp RCC_HCLKConfig RCC_PCLK1Config
  RCC_PCLK2Config RCC_PLLConfig RCC_PLLCmd RCC_GetFlagStatus RCC_SYSCLKConfig
  RCC_GetClocksFreq RCC_APB1PeriphClockCmd RCC_APB2PeriphClockCmd
  FLASH_SetLatency FLASH_PrefetchBufferCmd GPIO_Init NVIC_Init USART_Init USART_Cmd
  _sidata _sdata _edata _sbss _ebss _estack _Min_Heap_Size _Min_Stack_Size)
set(hooks __assert_func __assert)

function(symbols file out)
  execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE text RESULT_VARIABLE result
                  ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed: ${error}")
  endif()
  set(${out} "\n${text}" PARENT_SCOPE)
endfunction()

symbols(${IMAGE} image)
symbols(${OBJECT} object)
set(failed FALSE)
foreach(name ${image_names})
  if(NOT image MATCHES "\n[0-9a-f]+ [TtDdBbRrA] ${name}\n")
    message(SEND_ERROR "${IMAGE} has no symbol ${name}")
    set(failed TRUE)
  endif()
endforeach()
foreach(name ${hooks})
  if(NOT object MATCHES "\n[0-9a-f]+ T ${name}\n")
    message(SEND_ERROR "${OBJECT} does not define ${name}")
    set(failed TRUE)
  endif()
  if(image MATCHES " ${name}\n")
    message(SEND_ERROR "${IMAGE} keeps ${name}, which nothing calls")
    set(failed TRUE)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "all names present")
endif()
