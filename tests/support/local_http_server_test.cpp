// The loopback server against a real client: the test browser.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

// Takes one server through its life with a browser tab: register content, start, fetch from each
// kind of source and check the document title, then stop and restart. The steps share one server,
// so their order matters.
VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

TEST(LocalHttpServer, ServesPagesHandlersAndFilesOnLoopback) {
    const auto dir = make_temp_dir("varnix-http");
    {
        // Each temporary stream is destroyed at the end of its statement, which flushes and closes
        // the file before any request reads it.
        std::ofstream(dir / "file.html") << "<title>from disk</title>";
        std::filesystem::create_directory(dir / "sub");
        std::ofstream(dir / "sub" / "index.html") << "<title>index</title>";
    }
    LocalHttpServer server(dir);
    server.set_page("/mem.html", "<title>in memory</title>");
    server.set_handler("/echo", [](const HttpRequest& r) {
        return HttpResponse{200, "text/html", "<title>" + r.query + "</title>", {}};
    });
    server.start();
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.url("/x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");

    auto tab = ChromiumEnvironment::tab();
    struct Case {
        std::string path;
        std::string title;
    };
    // "/echo?abc" reaches the handler set for "/echo", since the query is split off; r.query is
    // "abc" and becomes the title.
    for (const Case& c : {Case{"/mem.html", "in memory"}, Case{"/file.html", "from disk"},
                          Case{"/sub/", "index"}, Case{"/echo?abc", "abc"}}) {
        ASSERT_TRUE(tab.get(server.url(c.path))) << c.path;
        EXPECT_EQ(tab.evaluate("document.title"), c.title) << c.path;
    }
    EXPECT_EQ(server.request_count("/mem.html"), 1);

    // get() is expected to succeed for an unknown path too, so the body text is what shows the
    // miss.
    EXPECT_TRUE(tab.get(server.url("/missing.html")));
    EXPECT_EQ(tab.evaluate("document.body.innerText"), "not found");

    server.stop();
    EXPECT_FALSE(tab.get(server.url("/mem.html")));  // refused: nothing listens any more
    server.start();                                   // restartable, on a new port
    // The page was set before stop() and is not set again, so this requires registrations to
    // survive a restart.
    EXPECT_TRUE(tab.get(server.url("/mem.html")));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnix::test
