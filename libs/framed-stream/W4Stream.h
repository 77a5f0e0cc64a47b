#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "W4Mutex.h"

namespace W4 {
namespace Stream {

// A frame is a 4-byte length in host byte order followed by that many bytes.
constexpr uint32_t MaxFrameLength = 4095;

// How far one frame read or write got.
class Result {
public:
    enum Piece { LENGTH = 0, MESSAGE = 1 };

    bool success() const { return !tooBig() && m_moved == expectedNB(); }
    bool tooBig() const { return m_length > MaxFrameLength; }
    int expectedNB() const { return m_piece == MESSAGE ? static_cast<int>(m_length) : 4; }
    std::string details() const;

    Piece piece() const { return m_piece; }
    uint32_t length() const { return m_length; }
    int moved() const { return m_moved; }
    int errorNumber() const { return m_errno; }

private:
    friend class Out;
    friend class In;
    Piece m_piece = LENGTH;
    uint32_t m_length = 0;
    int m_moved = 0;
    int m_errno = 0;
};

class Closable {
public:
    virtual void close() = 0;

protected:
    ~Closable() = default;
};

// The reading end: reads whole frames over the primitive readData.
class Out {
public:
    virtual std::string name() const = 0;
    // One read call: bytes read, 0 at end of input, -1 on error.
    virtual int readData(void* buffer, size_t size) = 0;

    // Reads one frame into message; message is valid only on success. A piece
    // that arrives in several parts is gathered until complete.
    Result read(std::string& message);
    MutexPtr readMutex() const { return m_readMutex; }

protected:
    ~Out() = default;

private:
    MutexPtr m_readMutex;
};

// The writing end: writes whole frames over the primitive writeData.
class In {
public:
    virtual std::string name() const = 0;
    // One write call: bytes written or -1.
    virtual int writeData(const void* data, size_t size) = 0;

    // Writes one frame; a text over MaxFrameLength bytes is refused unwritten.
    Result write(const std::string& message);
    MutexPtr writeMutex() const { return m_writeMutex; }

protected:
    ~In() = default;

private:
    MutexPtr m_writeMutex;
};

} // namespace Stream
} // namespace W4
