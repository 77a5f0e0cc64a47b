/*
 * Sends the layer's log lines into pjlib's log, dropping those above pjlib's level and those from
 * threads pjlib does not know.
 */
#include "W4SuaLog.h"

#include <pj/os.h>
#include <pj/string.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Builds, from its own arguments, the va_list that pj_log takes.
void logArgs(const char* sender, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pj_log(sender, level, format, args);
    va_end(args);
}

} // namespace

void w4sua_log(const char* sender, int line, w4sua_log_level level, const char* format, ...)
{
    (void)line;
    // pjlib can log only from threads it knows.
    if (int(level) > pj_log_get_level() || !pj_thread_is_registered())
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The text goes through "%s", so a % in the formatted text is not read as a format again.
    logArgs(sender, int(level), "%s", text);
}
