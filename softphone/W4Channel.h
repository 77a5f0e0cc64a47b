#pragma once

#include "W4AppStream.h"
#include "W4Variant.h"

namespace W4 {

// The service's one connection to its client: request maps in from standard
// input, answers and events out on a private duplicate of standard output,
// one JSON frame each. Creating it points descriptor 1 at /dev/null.
class Channel {
public:
    Channel();

    // Blocks for one frame and decodes it. Raises std::ios_base::failure
    // "closed stdin" when no frame can be read (also once a stop was
    // requested, see StopRequest), and the decoder's error for
    // text that is not JSON.
    VariantMap receive();
    // Writes the map as one frame; a failed write is only logged. An answer
    // (a map with "id") too large for a frame is replaced by a short error
    // frame with its ids. Never raises.
    void send(VariantMap map);

private:
    // Reads standard input; a stop requested from outside (StopRequest)
    // ends its reads as the end of the input would.
    class InputReader : public Sync::AppStream::Out {
    public:
        explicit InputReader(int fd) : Sync::AppStream::Out(fd) {}
        int readData(void* buffer, size_t size) override;
    };

    InputReader m_reader;
    Sync::AppStream::In m_writer;
};

} // namespace W4
