/* kernel/logagent.h - the log agent arklog: one thread per log file, named after the
 * file, that opens it afresh (OPEN) or for appending (APPEND), cycles it (CYCLE),
 * writes lines with or without a date-and-time stamp (PUT, STAMP, PLAIN), holds them
 * to write them together at most a second later (BUFFER, with the timer agent) and
 * closes it (CLOSE, which writes what is held). Every event carries a text. The thread owns its open file, which is
 * closed by CLOSE, by a re-open or when the kernel ends; the user of the file creates
 * the thread (thread_new("arklog", path)). Files get LF line ends. */
#pragma once
#include <cstddef>
#include <cstdint>

// The characters a line holds before its line feed; a longer text is cut there.
constexpr std::size_t LOG_LINE_MAX = 255;

// Declares arklog (and, through operator_init, the operator agent). 0 when declared,
// or when it was already; -1 when either agent cannot be declared (arklog is then
// left undeclared).
[[nodiscard]] int log_init();

// Lines that could not be written since the start (each is written whole or not at all).
[[nodiscard]] uint32_t log_lines_lost();
