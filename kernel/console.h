/* kernel/console.h - console output: one line per call on standard output.
 * The console owns nothing the caller passes; texts are formatted into a
 * fixed buffer and written at once. */
#pragma once

// Writes one formatted line (a line end is added) on the console.
[[gnu::format(printf, 1, 2)]] void console_print(const char* format, ...);
