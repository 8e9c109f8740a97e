/*
 * Runs one stream socket for a transport: a reading loop that collects bytes in inbox_ and lets
 * take_message cut messages from them, and a write that waits for room on a non-blocking
 * descriptor. The loop polls the socket together with a wake-up pipe, so another thread can stop a
 * wait. Senders and close() set closed_ and close_reason_ under the write lock, while ended_
 * belongs to the reader, which turns a close into the end it reports. adopt_socket has to come
 * before reading or writing.
 */
#include "browser/cdp/socket_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "browser/cdp/errors.hpp"

namespace varnix::cdp::detail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds WRITE_STALL{10};

}  // namespace

SocketTransport::SocketTransport(std::string closed_text, std::string peer_closed_text)
    : closed_text_(std::move(closed_text)), peer_closed_text_(std::move(peer_closed_text)) {
    // Both ends are non-blocking: draining stops once the pipe is empty, and an interrupt cannot
    // hang on a full one.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make the transport's wake-up pipe");
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
}

SocketTransport::~SocketTransport() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
}

void SocketTransport::adopt_socket(int fd, bool owned) {
    fd_ = fd;
    owned_ = owned;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Transport::Received SocketTransport::receive_until(Clock::time_point deadline) {
    Received r;
    bool interrupted = false;
    while (true) {
        // What has arrived is given before an interrupt or the end is.
        if (take_message(r)) return r;
        // close() may run on another thread and leaves ended_ alone, so the reader takes over its
        // reason here.
        if (ended_.empty() && closed_.load()) finish(close_reason());
        if (!ended_.empty()) {
            r.ended = true;
            r.reason = ended_;
            return r;
        }
        // Looked at only after another take_message, so a message completed in the same pass as
        // the interrupt is delivered first.
        if (interrupted) return r;
        int wait_ms = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return r;
            // Rounded up, so a wait never ends just before its deadline.
            wait_ms = static_cast<int>(
                std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno != EINTR) finish(std::strerror(errno));
            continue;
        }
        if (ready == 0) return r;  // the deadline passed
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
            interrupted = true;
        }
        // Hang-up and error flags lead here too; recv then tells an end from a failure.
        if (fds[0].revents != 0) read_some();
    }
}

void SocketTransport::interrupt() {
    const char one = 1;
    [[maybe_unused]] const auto n = ::write(wake_write_, &one, 1);  // a full pipe still wakes
}

void SocketTransport::close() {
    {
        std::lock_guard lock(write_mutex_);
        // The first close wins. The descriptor is only shut down, not closed, as the reader may
        // still be polling it.
        if (closed_.exchange(true)) return;
        if (close_reason_.empty()) close_reason_ = "closed by the client";
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    interrupt();
}

std::string SocketTransport::close_reason() {
    std::lock_guard lock(write_mutex_);
    return close_reason_.empty() ? closed_text_ : close_reason_;
}

// A non-empty ended_ is itself the mark of the end, so an empty reason gets a text, and the first
// reason stays.
void SocketTransport::finish(const std::string& why) {
    if (!ended_.empty()) return;
    ended_ = why.empty() ? std::string("the connection was closed") : why;
    std::lock_guard lock(write_mutex_);
    closed_.store(true);
    if (close_reason_.empty()) close_reason_ = ended_;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketTransport::read_some() {
    const ssize_t n = ::recv(fd_, chunk_.get(), READ_CHUNK, 0);
    if (n > 0) {
        inbox_.append(chunk_.get(), static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n == 0) {
        // A local shutdown also makes recv return 0, so closed_ decides whose close is reported.
        finish(closed_.load() ? close_reason() : peer_closed_text_);
    } else {
        finish(closed_.load() ? close_reason() : std::string(std::strerror(errno)));
    }
}

void SocketTransport::require_open_locked() const {
    if (closed_.load() || fd_ < 0) throw PageDisconnectedError(tolka(closed_text_));
}

void SocketTransport::fail_write_locked() {
    // Taken first, since the calls below may change errno.
    const std::string why = std::strerror(errno);
    closed_.store(true);
    if (close_reason_.empty()) close_reason_ = "write failed: " + why;
    ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and fails what waits
    throw PageDisconnectedError(tolka("write failed: " + why));
}

bool SocketTransport::write_all_locked(const char* data, std::size_t size) {
    const auto give_up = Clock::now() + WRITE_STALL;
    while (size > 0) {
        // With MSG_NOSIGNAL a peer that is gone gives an error here instead of SIGPIPE.
        const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= give_up) {
                // fail_write_locked builds its message from errno, so the timeout has to set one.
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace varnix::cdp::detail
