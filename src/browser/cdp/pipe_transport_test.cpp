// The pipe transport against the browser's side of its socket pair, played by the test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "browser/cdp/transport.hpp"

namespace varnix::cdp {
namespace {

using namespace std::chrono_literals;

// The transport on one end and the raw, blocking descriptor of the other. The factory owns the
// descriptor it is given, even when it throws, so only the browser's end is closed here; a test
// that closes that end early sets it to -1, or the destructor would close the same number twice.
struct Pair {
    std::unique_ptr<Transport> ours;
    int browser = -1;
    Pair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        ours = pipe_transport(ends[0]);
        browser = ends[1];
    }
    ~Pair() {
        ours.reset();
        if (browser >= 0) ::close(browser);
    }
    void write(const std::string& bytes) const { ASSERT_EQ(::write(browser, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Loops because a stream read may return fewer bytes than asked. It stops at the end of the
    // stream or an error and returns what came, so an empty string for a non-zero size means there
    // was no byte left to read.
    std::string read(std::size_t size) const {
        std::string got(size, '\0');
        std::size_t have = 0;
        while (have < size) {
            const ssize_t n = ::read(browser, got.data() + have, size - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        got.resize(have);
        return got;
    }
};

TEST(PipeTransport, MessagesEndWithANulByteBothWaysWhateverTheReadsCutThem) {
    Pair p;
    p.ours->send(R"({"id":1})");
    p.ours->send("two");
    // 8 bytes of JSON, a NUL, 3 bytes of text and a NUL make 13.
    EXPECT_EQ(p.read(13), std::string(R"({"id":1})") + '\0' + "two" + '\0');

    const std::string long_text(300000, 'x');
    // Split mid-message, several in one write, an empty message, a long one.
    p.write("hel");
    p.write(std::string("lo") + '\0' + "a" + '\0' + '\0');
    // Written from a second thread because the blocking write may fill the socket and then needs
    // the receives below to go on. At no more than 64 KiB a read, the 300001 bytes take at least
    // five reads.
    std::thread writer([&] { p.write(long_text + '\0'); });
    EXPECT_EQ(p.ours->receive(), "hello");
    EXPECT_EQ(p.ours->receive(), "a");
    EXPECT_EQ(p.ours->receive(), "");
    EXPECT_EQ(p.ours->receive(), long_text);
    writer.join();

    // Messages already there come before the end.
    p.write(std::string("last") + '\0');
    ::close(p.browser);
    p.browser = -1;
    EXPECT_EQ(p.ours->receive(), "last");
    std::string why;
    EXPECT_FALSE(p.ours->receive(&why).has_value());
    EXPECT_EQ(why, "the browser closed the pipe");
    EXPECT_THROW(p.ours->send("after the end"), PageDisconnectedError);
}

TEST(PipeTransport, ReceiveReturnsEarlyOnItsDeadlineOnInterruptAndOnClose) {
    Pair p;
    const auto start = std::chrono::steady_clock::now();
    auto r = p.ours->receive_until(start + 60ms);
    EXPECT_FALSE(r.message || r.ended);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    // An interrupt before the wait is kept for it.
    p.ours->interrupt();
    // With no deadline and nothing sent, only the wake-up byte stored by the interrupt can end
    // this wait.
    r = p.ours->receive_until(std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(r.message || r.ended);

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        p.ours->close();
    });
    r = p.ours->receive_until(std::chrono::steady_clock::time_point::max());
    closer.join();
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.reason, "closed by the client");
    EXPECT_THROW(p.ours->send("x"), PageDisconnectedError);
    EXPECT_NO_THROW(p.ours->close());
    EXPECT_EQ(p.read(1), "");  // the browser's side sees the end too
}

}  // namespace
}  // namespace varnix::cdp
