// Logging of the pjsua extension layer: through pjlib's log, so that the
// lines reach whatever log writer pjsua was given, with a short sender tag.
#pragma once

#include <pj/log.h>

typedef enum w4sua_log_level {
    W4SUA_LOG_FATAL = 0,
    W4SUA_LOG_ERROR = 1,
    W4SUA_LOG_WARN = 2,
    W4SUA_LOG_INFO = 3,
    W4SUA_LOG_DEBUG = 4,
    W4SUA_LOG_TRACE = 5
} w4sua_log_level;

// Formats into at most 2048 bytes; never fails towards its caller. The line
// number is where the caller logged from.
void w4sua_log(const char* sender, int line, w4sua_log_level level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#define W4SUA_LOG(sender, level, ...) w4sua_log((sender), __LINE__, (level), __VA_ARGS__)
