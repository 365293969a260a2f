#include "kernel/console.h"

#include <cstdarg>
#include <cstdio>

void console_print(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int size = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (size < 0)
        return;
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
