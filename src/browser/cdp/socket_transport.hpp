// What the WebSocket and the pipe transport share: one stream socket read on whichever thread the
// connection lets read, written from the sending thread under one write lock, woken by interrupt()
// through a pipe of its own, and ended once with a reason. Each transport adds its framing: how a
// message is written, and how whole messages are taken off the bytes read so far. Not for use
// outside the transports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "browser/cdp/transport.hpp"

namespace varnix::cdp::detail {

class SocketTransport : public Transport {
public:
    // `closed_text`: the reason once closed with none known; `peer_closed_text`: the end when the
    // browser closes its side. Throws std::system_error when the wake-up pipe cannot be made.
    SocketTransport(std::string closed_text, std::string peer_closed_text);
    ~SocketTransport() override;  // closes the wake-up pipe and an owned socket

    Received receive_until(std::chrono::steady_clock::time_point deadline) final;
    void interrupt() final;
    void close() final;

protected:
    static constexpr std::size_t READ_CHUNK = 64 * 1024;

    // Uses the socket (made non-blocking here), closing it with the transport when `owned`; once,
    // before the first receive or send.
    void adopt_socket(int fd, bool owned);
    // Takes the next whole message off inbox_ (from read_pos_) into `r`; false when more bytes
    // are needed or the stream was ended (finish()).
    virtual bool take_message(Received& r) = 0;
    // The stream ends for `why`; later reads give the end at once. Reader's thread only.
    void finish(const std::string& why);
    // Throws PageDisconnectedError once closed; the caller holds write_mutex_.
    void require_open_locked() const;
    // After a failed write (errno set): closes, remembers why, throws PageDisconnectedError.
    [[noreturn]] void fail_write_locked();
    // False when the socket fails or stays full for 10 s (a browser that stopped reading).
    bool write_all_locked(const char* data, std::size_t size);
    bool closed() const { return closed_.load(); }

    std::mutex write_mutex_;
    // Owned by the thread inside receive_until (one at a time).
    std::string inbox_;
    std::size_t read_pos_ = 0;
    // What one read takes off the socket before it joins inbox_: growing inbox_ by a whole chunk
    // for each read would zero 64 KiB every time.
    std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(READ_CHUNK);

private:
    std::string close_reason();
    void read_some();

    const std::string closed_text_;
    const std::string peer_closed_text_;
    int fd_ = -1;                 // closed only by the destructor, when owned
    bool owned_ = false;
    std::string close_reason_;    // guarded by write_mutex_
    std::atomic<bool> closed_{false};
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::string ended_;           // reader's thread
};

}  // namespace varnix::cdp::detail
