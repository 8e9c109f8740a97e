// Serves the fake platform on its own, for running the whole program against it by hand
// (scripts/run): HTTPS at the build's target host behind a fresh test certificate, the sign-in
// page first, the market live. Writes the browser switches that send the target host here, one a line, to the file
// named by its only argument, then serves until it is interrupted or terminated.
#include <csignal>
#include <cstdio>
#include <fstream>

#include "foundation/target_site.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SWITCHES_FILE\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the server's threads start, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    varnix::test::FakePlatformServer server;
    server.require_sign_in(true);
    server.set_live_market(true);
    server.start();
    const std::string host = varnix::target_hostname();
    server.start_tls(host);
    {
        std::ofstream out(argv[1]);
        for (const auto& line : server.browser_switches(host)) out << line << "\n";
    }
    std::printf("fake platform: https://%s%s served on 127.0.0.1:%u (sign in on its page with any details)\n",
                host.c_str(), varnix::test::FakePlatformServer::TRADE_PATH.c_str(), server.tls_port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    server.stop();
    return 0;
}
