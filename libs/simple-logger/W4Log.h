#pragma once

// Log statements of the programs' own code. Each asks SimpleLogger::isEnabled()
// first and formats nothing when logging is not set up; the text goes to the
// logger "global" with the source file, line and function signature.

#include <sstream>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include "W4SimpleLogger.h"

#define W4_LOG_AT(level, expr)                                                               \
    do {                                                                                     \
        if (::W4::SimpleLogger::isEnabled()) {                                               \
            const ::log4cplus::Logger& w4Logger_ = ::W4::SimpleLogger::cachedLogger();       \
            if (w4Logger_.isEnabledFor(level)) {                                             \
                ::W4::SimpleLogger::Message w4Message_;                                      \
                w4Message_.stream() << expr;                                                 \
                ::W4::SimpleLogger::log(w4Logger_, level, w4Message_.text(), __FILE__, __LINE__, \
                                        __PRETTY_FUNCTION__);                                \
            }                                                                                \
        }                                                                                    \
    } while (0)

#define W4_LOG_TRACE(expr) W4_LOG_AT(::log4cplus::TRACE_LOG_LEVEL, expr)
#define W4_LOG_DEBUG(expr) W4_LOG_AT(::log4cplus::DEBUG_LOG_LEVEL, expr)
#define W4_LOG_INFO(expr) W4_LOG_AT(::log4cplus::INFO_LOG_LEVEL, expr)
#define W4_LOG_WARN(expr) W4_LOG_AT(::log4cplus::WARN_LOG_LEVEL, expr)
#define W4_LOG_ERROR(expr) W4_LOG_AT(::log4cplus::ERROR_LOG_LEVEL, expr)
#define W4_LOG_FATAL(expr) W4_LOG_AT(::log4cplus::FATAL_LOG_LEVEL, expr)

// Entry traces: "[this = <address>] -> (name = value, ...)" for members and
// "[] -> (...)" for free and static functions. The argument is a stream
// expression, empty for no arguments: W4_TRACE_ENTRY("id = " << id).
#define W4_TRACE_ENTRY(args) \
    W4_LOG_TRACE("[this = " << static_cast<const void*>(this) << "] -> (" << "" args << ")")
#define W4_TRACE_STATIC(args) W4_LOG_TRACE("[] -> (" << "" args << ")")
