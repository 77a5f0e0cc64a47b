// What a child writes on its standard output, as the supervisor reads it:
// the input goes through a pipe into the asynchronous frame reader, reading
// channel messages one after another until the stream fails, and a message
// on channel "ServiceStatus" is read as a service status.

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "W4AsyncAppStream.h"
#include "W4AsyncAppStreamMessage.h"
#include "W4ChannelMessageUtil.h"
#include "W4ServiceStatus.h"

namespace {

using Out = W4::Async::AppStream::Out<>;
using W4::Async::AppStream::Message;

struct Reader {
    Out::Shared out;
    size_t messages = 0;

    void next() {
        auto message = std::make_shared<Message>();
        out->asyncRead(message, [this, message] {
            handle(message->channelMessage());
            next();
        });
    }

    void handle(const W4::ChannelMessage::Shared& message) {
        if (!message)
            return;
        ++messages;
        std::ostringstream line;
        line << W4::Util::printChannel(message->channel());
        if (W4::Util::serializeChannel(message->channel()) == "ServiceStatus") {
            const W4::ServiceStatus status = W4::ServiceStatus::fromString(message->message());
            line << status.toString() << status.isValid();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return 0;
    if (size > 65536) // more than a pipe holds by default
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    ::close(fds[1]);

    boost::asio::io_context io;
    Reader reader;
    reader.out = W4::Async::AppStream::create<Out>(io, fds[0], "fuzz");
    bool failed = false;
    reader.out->onError([&failed] { failed = true; });
    reader.next();
    io.run();
    reader.out->close();
    // Every input ends: the stream fails at the latest at the end of input.
    if (!failed)
        __builtin_trap();
    return 0;
}
