// Terminal prompts for gateway credentials the user did not configure.
//
// Both calls block the calling thread on standard input (or the given descriptor). The gateway
// plug-in runs them while a client is starting, before anything else uses that client's loop.
#pragma once

#include "common/failure.hpp"

#include <string>
#include <string_view>

#include <unistd.h>

namespace vantrel::plugins::vpn {

// The text of a read that met the end of input.
inline constexpr std::string_view kEndOfInput = "EOF";

// Writes `prompt` to standard output (no line break) and reads one line from `fd` up to and
// including the first "\n"; returns it without that "\n" (a "\r" before it stays). Bytes after
// the "\n" are left unread. Fails with kEndOfInput when the input ends before a "\n" (even after
// some text), or with the system's error.
Outcome<std::string> PromptLine(std::string_view prompt, int fd = STDIN_FILENO);

// Writes `prompt` to standard output and reads a password from the terminal `fd` with echo off,
// up to the end of the line ("\r" is ignored, backspace removes the last byte); returns it
// without the line end and writes nothing after it. The terminal's settings are restored before
// returning. Fails when `fd` is not a terminal (the system's "not a terminal" error), and at the
// end of input before any byte.
Outcome<std::string> PromptPassword(std::string_view prompt, int fd = STDIN_FILENO);

}  // namespace vantrel::plugins::vpn
