// Terminal queries: whether a descriptor is a terminal, and how many rows the
// terminal on a descriptor has.
#pragma once

#include "common/failure.hpp"

namespace vantrel::terminal {

// Whether `fd` refers to a terminal.
bool IsTerminal(int fd);

// The height in rows of the terminal on `fd`; an error when `fd` is not a
// terminal or its size cannot be read.
Outcome<int> Height(int fd);

// The height in rows of the terminal on standard output.
Outcome<int> StdoutHeight();

}  // namespace vantrel::terminal
