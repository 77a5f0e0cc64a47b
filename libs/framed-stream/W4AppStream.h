#pragma once

#include <string>

#include "W4Stream.h"

namespace W4 {
namespace Sync {
namespace AppStream {

// A descriptor with a name ("fd:<n>"). Nothing closes it but close().
class Base : public Stream::Closable {
public:
    Base() { setFd(-1); }
    explicit Base(int fd) { setFd(fd); }

    void setFd(int fd);
    int fd() const { return m_fd; }
    std::string name() const { return m_name; }
    void close() override;

protected:
    ~Base() = default;

private:
    int m_fd = -1;
    std::string m_name;
};

// Reads frames from a descriptor.
class Out : public Base, public Stream::Out {
public:
    Out() = default;
    explicit Out(int fd) : Base(fd) {}
    void close() override { Base::close(); }
    std::string name() const override { return Base::name(); }
    // One read, repeated only while it is interrupted by a signal.
    int readData(void* buffer, size_t size) override;
};

// Writes frames to a descriptor.
class In : public Base, public Stream::In {
public:
    In() = default;
    explicit In(int fd) : Base(fd) {}
    void close() override { Base::close(); }
    std::string name() const override { return Base::name(); }
    // One write, repeated only while it is interrupted by a signal.
    int writeData(const void* data, size_t size) override;
};

} // namespace AppStream
} // namespace Sync
} // namespace W4
