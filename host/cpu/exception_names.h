// The vector table's names of the exceptions, as messages and traces show them.
#pragma once

#include <string>

namespace sim {

// "USART2", "HardFault", ...; "exception N" past the last interrupt of this part.
std::string exception_name(unsigned exception);

}  // namespace sim
