#pragma once

#include <log4cplus/appender.h>

namespace W4 {

// Sends each record that passes its threshold to the client as the event
// "log" on the root object "softphone". The event is fired on the main event
// loop, never on the logging thread.
class LogEventAppender : public log4cplus::Appender {
public:
    LogEventAppender();
    ~LogEventAppender() override;
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;
};

} // namespace W4
