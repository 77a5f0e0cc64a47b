#include "W4Channel.h"

#include <cerrno>
#include <ios>

#include <poll.h>
#include <unistd.h>

#include "W4Json.h"
#include "W4Log.h"
#include "W4Platform.h"
#include "W4StopRequest.h"

namespace W4 {

Channel::Channel() : m_reader(0), m_writer(Platform::lockDescriptor(1)) {
    W4_TRACE_ENTRY("");
}

int Channel::InputReader::readData(void* buffer, size_t size) {
    const int stop = StopRequest::descriptor();
    while (stop >= 0) {
        pollfd fds[2] = {{fd(), POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (fds[1].revents & POLLIN) {
            W4_LOG_INFO("Stop requested: reading no more requests");
            return 0;
        }
        if (fds[0].revents)
            break;
    }
    return Sync::AppStream::Out::readData(buffer, size);
}

VariantMap Channel::receive() {
    W4_TRACE_ENTRY("");
    std::string text;
    const Stream::Result result = m_reader.read(text);
    if (result.success())
        return Json::decode(text);
    W4_LOG_ERROR("Error on read: " << result.details());
    throw std::ios_base::failure("closed stdin", std::make_error_code(std::io_errc::stream));
}

namespace {

// The short error that replaces an answer too large for a frame: with the
// answer's ids, or with empty ids when they alone do not fit.
std::string tooLargeAnswer(const VariantMap& answer, size_t length) {
    VariantMap error;
    error["hostId"] = answer.count("hostId") ? answer.at("hostId") : Variant(std::string());
    error["id"] = answer.count("id") ? answer.at("id") : Variant(std::string());
    error["error"] = "Answer is too large: " + std::to_string(length) + " bytes";
    std::string text = Json::encode(error);
    if (text.size() > Stream::MaxFrameLength) {
        error["hostId"] = std::string();
        error["id"] = std::string();
        text = Json::encode(error);
    }
    return text;
}

} // namespace

void Channel::send(VariantMap map) {
    W4_TRACE_ENTRY("");
    std::string text;
    try {
        text = Json::encode(map);
        // An answer that does not fit still gets a reply, so that the client
        // does not wait for it for ever.
        if (text.size() > Stream::MaxFrameLength && map.count("id")) {
            W4_LOG_ERROR("Answer of " << text.size() << " bytes is too large for a frame");
            text = tooLargeAnswer(map, text.size());
        }
    } catch (const std::exception& e) {
        W4_LOG_ERROR("Error on encoding: " << e.what());
        return;
    }
    const Stream::Result result = m_writer.write(text);
    if (!result.success())
        W4_LOG_ERROR("Error on write: " << result.details());
}

} // namespace W4
