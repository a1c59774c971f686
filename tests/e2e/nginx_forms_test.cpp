// A real server reads what the proxy writes, whatever form the client wrote: nginx refuses a
// head with bare CR line ends and an empty request target, so each of these reaches it only
// in the standard form.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_checks.h"

namespace tarnovex::testing {
namespace {

struct Form {
    const char* name;
    std::string line_end;
    std::string target_tail;  // behind "http://127.0.0.1:<port>"
};

TEST(NginxForms, EveryClientFormIsServed) {
    NginxOrigin origin;
    TARNOVEX_REQUIRE_ORIGIN(origin);
    HeadlessProxy proxy;
    TARNOVEX_REQUIRE_PROXY(proxy);
    origin.put_file("index.html", "the index\n");
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const Form forms[] = {
        {"CR LF", "\r\n", "/index.html"}, {"LF", "\n", "/index.html"},
        {"CR", "\r", "/index.html"},      {"no path", "\r\n", ""},
        {"only a query", "\r\n", "?q=1"}, {"a fragment", "\r", "/index.html#part"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string& end = form.line_end;
        const std::string got = exchange_raw(
            proxy.port(), "GET http://" + authority + form.target_tail + " HTTP/1.1" + end +
                              "Host: " + authority + end + "Connection: close" + end + end);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got << origin.log();
        EXPECT_NE(got.find("\r\n\r\nthe index\n"), std::string::npos) << got;
    }
    EXPECT_EQ(proxy.stop(), 0) << proxy.errors();
}

}  // namespace
}  // namespace tarnovex::testing
