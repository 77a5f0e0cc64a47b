#include "W4LogEventAppender.h"

#include <sstream>

#include "W4APIStorage.h"
#include "W4BaseAPI.h"
#include "W4MainLoop.h"
#include "W4Singleton.h"

namespace W4 {

namespace {

// How deep in "log" events the current thread is: while the main loop fires
// a "log" event, records it logs belong to the next depth. A record about a
// failure while firing one is still sent; records caused by sending that one
// are not, so the events never feed themselves.
thread_local int t_logEventDepth = 0;
constexpr int MaxLogEventDepth = 1;

std::string narrow(const std::string& text) {
    std::string ascii = text;
    for (char& c : ascii)
        if (static_cast<unsigned char>(c) > 0x7f)
            c = '?';
    return ascii;
}

void fireLogEvent(const std::string& text, int depth) {
    static bool isAppending = false;
    if (isAppending)
        return;
    isAppending = true;
    t_logEventDepth = depth + 1;
    try {
        if (BaseAPIPtr root = Util::Singleton<APIStorage>::shared()->getObject("softphone"))
            root->fireEvent("log", VariantList{Variant(text)});
    } catch (...) {
        t_logEventDepth = 0;
        isAppending = false;
        throw;
    }
    t_logEventDepth = 0;
    isAppending = false;
}

} // namespace

LogEventAppender::LogEventAppender() = default;

LogEventAppender::~LogEventAppender() {
    destructorImpl();
}

void LogEventAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    const int depth = t_logEventDepth;
    if (depth > MaxLogEventDepth)
        return;
    std::ostringstream formatted;
    layout->formatAndAppend(formatted, event);
    const std::string text = narrow(formatted.str());
    asyncWork([text, depth] { fireLogEvent(text, depth); });
}

} // namespace W4
