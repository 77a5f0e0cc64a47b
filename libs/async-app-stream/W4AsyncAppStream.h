#pragma once

// Asynchronous framed streams over one end of a pipe: a 4-byte length in host
// byte order, then that many bytes. Out reads frames, In carries the queue a
// writer would use. A failure reaches the owner through its error callback,
// which fires at most once per onError(). Everything runs on the thread of
// the I/O context; operations refer to the stream without owning it, so the
// owner keeps the stream for as long as it uses it.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include "W4AsyncAppStreamBuffer.h"
#include "W4AsyncOperationQueue.h"
#include "W4Log.h"

namespace W4 {
namespace Async {
namespace AppStream {

template <typename STREAM = boost::asio::posix::stream_descriptor>
class Base {
public:
    using Stream = STREAM;
    using Shared = std::shared_ptr<Base>;
    using Callback = std::function<void()>;
    using OperationCallback = std::function<void(const boost::system::error_code&, std::size_t)>;
    using OperationQueue = W4::Async::OperationQueue<Buffer, OperationCallback>;
    using LowLayer = typename STREAM::lowest_layer_type;

    Base(STREAM&& stream, const std::string& name) : m_stream(std::move(stream)), m_name(name) {}
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;

    virtual OperationQueue& readQueue() = 0;
    virtual OperationQueue& writeQueue() = 0;
    virtual void clearQueues() = 0;
    virtual void disableQueues() = 0;
    virtual bool areQueuesEnabled() const = 0;

    const std::string& name() const { return m_name; }

    void onError(Callback callback) {
        W4_TRACE_ENTRY("name = " << m_name);
        m_errorCallback = std::move(callback);
    }

    bool isEnabled() const { return areQueuesEnabled(); }

    void disable() {
        W4_TRACE_ENTRY("name = " << m_name);
        disableQueues();
    }

    void close() {
        W4_TRACE_ENTRY("name = " << m_name);
        disable();
        boost::system::error_code error;
        m_stream.close(error);
        if (error)
            W4_LOG_WARN("Error " << error.category().name() << ":" << error.value() << " on closing in " << m_name);
    }

    // Reads one frame into buffer, then calls callback; the result is in the
    // buffer. Calls made before a frame is complete queue behind it.
    void asyncRead(Buffer::Shared buffer, Callback callback) {
        W4_TRACE_ENTRY("name = " << m_name);
        OperationQueue& queue = readQueue();
        queue.perform(
            buffer,
            [this](Buffer::Shared data, OperationCallback done) {
                boost::asio::async_read(m_stream, data->lengthBuffer(), done);
            },
            [this, buffer](const boost::system::error_code& error, std::size_t) {
                if (!error && buffer->isLengthValid())
                    return;
                W4_LOG_ERROR("Error while reading length in " << m_name << buffer->lengthBuffer());
                handleError();
            });
        queue.perform(
            buffer,
            [this](Buffer::Shared data, OperationCallback done) {
                boost::asio::async_read(m_stream, data->messageBuffer(), done);
            },
            [this, buffer, callback](const boost::system::error_code& error, std::size_t transferred) {
                if (!error) {
                    callback();
                    return;
                }
                // The length and the first bytes only: a body may be large,
                // and may carry what the other side sent.
                W4_LOG_ERROR("Error while reading message in " << m_name << ", length = " << buffer->length()
                                                               << ", read = " << transferred
                                                               << buffer->loggedHead(transferred));
                buffer->release();
                handleError();
            });
    }

    // Reads whatever bytes have arrived, up to the buffer's size, outside the
    // frame queue: for an owner that takes the bytes apart itself and never
    // also reads frames from this stream.
    void asyncReadSome(boost::asio::mutable_buffer buffer, OperationCallback callback) {
        m_stream.async_read_some(buffer, std::move(callback));
    }

    // The descriptor, for a read that must not wait: the stream's own
    // operations keep it non-blocking.
    typename LowLayer::native_handle_type nativeHandle() { return m_stream.native_handle(); }

protected:
    void handleError() {
        W4_LOG_ERROR("Error in " << m_name);
        clearQueues();
        fireOnError();
    }

    void fireOnError() {
        if (!m_errorCallback)
            return;
        Callback callback = std::move(m_errorCallback);
        m_errorCallback = nullptr;
        callback();
    }

    STREAM m_stream;
    std::string m_name;
    Callback m_errorCallback;
};

// The writing end: only a write queue.
template <typename STREAM = boost::asio::posix::stream_descriptor>
class In : public Base<STREAM> {
public:
    using Shared = std::shared_ptr<In>;
    using typename Base<STREAM>::OperationQueue;

    In(STREAM&& stream, const std::string& name) : Base<STREAM>(std::move(stream), name) {}

    OperationQueue& readQueue() override {
        W4_LOG_FATAL("No read queue in IN app stream");
        throw std::runtime_error("No read queue in IN stream");
    }
    OperationQueue& writeQueue() override { return m_queue; }
    void clearQueues() override { m_queue.clear(); }
    void disableQueues() override { m_queue.disable(); }
    bool areQueuesEnabled() const override { return m_queue.isEnabled(); }

private:
    OperationQueue m_queue;
};

// The reading end: only a read queue.
template <typename STREAM = boost::asio::posix::stream_descriptor>
class Out : public Base<STREAM> {
public:
    using Shared = std::shared_ptr<Out>;
    using typename Base<STREAM>::OperationQueue;

    Out(STREAM&& stream, const std::string& name) : Base<STREAM>(std::move(stream), name) {}

    OperationQueue& readQueue() override { return m_queue; }
    OperationQueue& writeQueue() override {
        W4_LOG_FATAL("No write queue in OUT app stream");
        throw std::runtime_error("No write queue in OUT stream");
    }
    void clearQueues() override { m_queue.clear(); }
    void disableQueues() override { m_queue.disable(); }
    bool areQueuesEnabled() const override { return m_queue.isEnabled(); }

private:
    OperationQueue m_queue;
};

// Takes the descriptor over into the I/O context. A descriptor that cannot be
// assigned is logged; the stream's first read then fails.
template <typename APP_STREAM>
typename APP_STREAM::Shared create(boost::asio::io_context& ioContext,
                                   const typename APP_STREAM::LowLayer::native_handle_type& handle,
                                   const std::string& name) {
    W4_TRACE_STATIC("handle = " << handle << ", name = " << name);
    typename APP_STREAM::Stream stream(ioContext);
    boost::system::error_code error;
    stream.assign(handle, error);
    if (error)
        W4_LOG_ERROR("Error " << error.category().name() << ":" << error.value() << " on assigning in " << name);
    return std::make_shared<APP_STREAM>(std::move(stream), name);
}

} // namespace AppStream
} // namespace Async
} // namespace W4
