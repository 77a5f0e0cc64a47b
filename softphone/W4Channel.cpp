#include "W4Channel.h"

#include <ios>

#include "W4Json.h"
#include "W4Log.h"
#include "W4Platform.h"

namespace W4 {

Channel::Channel() : m_reader(0), m_writer(Platform::lockDescriptor(1)) {
    W4_TRACE_ENTRY("");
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

void Channel::send(VariantMap map) {
    W4_TRACE_ENTRY("");
    const std::string text = Json::encode(std::move(map));
    const Stream::Result result = m_writer.write(text);
    if (!result.success())
        W4_LOG_ERROR("Error on write: " << result.details());
}

} // namespace W4
