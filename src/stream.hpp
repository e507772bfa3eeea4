// The asynchronous byte stream that dialing hands out, over TCP or over an agent tunnel. The bridge (whose
// agent tunnel is one implementation) and dial (which returns it) both build on this header alone.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "rt/runtime.hpp"

namespace dial {

// An owned asynchronous byte stream over TCP or an agent tunnel. It models Asio's AsyncReadStream and
// AsyncWriteStream (completion signature void(error_code, size_t); the end of the stream is
// asio::error::eof), so Asio, Beast and OpenSSL stream code can use it directly.
class AsyncStream {
public:
    using executor_type = rt::Executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // The implementation behind the stream (TCP socket, agent tunnel, or a test double).
    struct Impl {
        virtual ~Impl() = default;
        virtual executor_type get_executor() = 0;
        virtual void read_some(boost::asio::mutable_buffer buf, Handler h) = 0;
        virtual void write_some(boost::asio::const_buffer buf, Handler h) = 0;
        virtual void shutdown_send() = 0;  // shuts down the writing side; never fails
        virtual void close() = 0;          // ends the stream both ways
        // Hands over the operating-system socket behind the stream, which is then ownerless here: -1 for a
        // stream that is not one socket (or cannot let it go).
        virtual int release_descriptor() { return -1; }
        // The TCP socket behind the stream, for waits on its readiness and transfers the kernel does by
        // itself; null for a stream that is not one TCP socket.
        virtual boost::asio::ip::tcp::socket* tcp_socket() { return nullptr; }
    };

    AsyncStream() = default;
    explicit AsyncStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&&) noexcept = default;

    executor_type get_executor() { return impl_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        auto buf = first_buffer(boost::asio::buffer_sequence_begin(buffers),
                                boost::asio::buffer_sequence_end(buffers));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { impl_->read_some(buf, Handler(std::move(handler))); }, token);
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        auto buf = first_cbuffer(boost::asio::buffer_sequence_begin(buffers),
                                 boost::asio::buffer_sequence_end(buffers));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { impl_->write_some(buf, Handler(std::move(handler))); }, token);
    }
    void shutdown_send() { impl_->shutdown_send(); }
    void close() { impl_->close(); }
    int release_descriptor() { return impl_->release_descriptor(); }
    boost::asio::ip::tcp::socket* tcp_socket() { return impl_->tcp_socket(); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    template <class It>
    static boost::asio::mutable_buffer first_buffer(It b, It e) {
        for (; b != e; ++b)
            if (boost::asio::mutable_buffer(*b).size() != 0) return *b;
        return {};
    }
    template <class It>
    static boost::asio::const_buffer first_cbuffer(It b, It e) {
        for (; b != e; ++b)
            if (boost::asio::const_buffer(*b).size() != 0) return *b;
        return {};
    }
    std::unique_ptr<Impl> impl_;
};

}  // namespace dial
