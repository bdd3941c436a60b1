// Device start-up clock routine, run by Reset_Handler before main.
#pragma once

extern "C" void SystemInit();
