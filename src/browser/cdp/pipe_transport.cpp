// The pipe transport: the browser started with --remote-debugging-pipe reads the protocol from its
// descriptor 3 and writes it to its descriptor 4, each message ended by a NUL byte. Both are one end
// of a local socket pair here (a socket, so a write to a browser that is gone fails instead of
// raising SIGPIPE); no other process can reach it, unlike a debugging port.
#include <unistd.h>

#include "browser/cdp/socket_transport.hpp"

namespace varnix::cdp {

namespace {

constexpr std::size_t MAX_PIPE_MESSAGE = 512ull * 1024ull * 1024ull;

class PipeTransport final : public detail::SocketTransport {
public:
    explicit PipeTransport(int fd) : SocketTransport("the pipe to the browser is closed", "the browser closed the pipe") {
        adopt_socket(fd, true);
    }

    void send(std::string text) override {
        std::lock_guard lock(write_mutex_);
        require_open_locked();
        text.push_back('\0');
        if (!write_all_locked(text.data(), text.size())) fail_write_locked();
    }

private:
    bool take_message(Received& r) override {
        const auto end = inbox_.find('\0', scanned_);
        if (end == std::string::npos) {
            scanned_ = inbox_.size();
            if (inbox_.size() - read_pos_ > MAX_PIPE_MESSAGE) {
                finish("a message from the browser is larger than 512 MB");
                return false;
            }
            compact();
            return false;
        }
        r.message.emplace(inbox_, read_pos_, end - read_pos_);
        read_pos_ = end + 1;
        scanned_ = read_pos_;
        compact();
        return true;
    }

    // Drops what is consumed once it is all or most of the buffer, so the inbox does not only grow.
    void compact() {
        if (read_pos_ == 0 || (read_pos_ < inbox_.size() && read_pos_ <= READ_CHUNK)) return;
        inbox_.erase(0, read_pos_);
        scanned_ -= read_pos_;
        read_pos_ = 0;
    }

    std::size_t scanned_ = 0;  // inbox_ holds no NUL before this (reader's thread)
};

}  // namespace

std::unique_ptr<Transport> pipe_transport(int fd) {
    try {
        return std::make_unique<PipeTransport>(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace varnix::cdp
