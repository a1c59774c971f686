// python3's http.client as the client: a second, independent HTTP implementation that keeps
// one connection for a series of requests and reconnects by itself when the proxy closes.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

// Prints one line per exchange and, at the end, how many connections were made; each body
// goes to resp<i>.out in the current folder.
constexpr const char* client_script = R"PY(
import http.client, sys

proxy_port, origin, version = int(sys.argv[1]), sys.argv[2], sys.argv[3]
if version == "1.0":
    http.client.HTTPConnection._http_vsn = 10
    http.client.HTTPConnection._http_vsn_str = "HTTP/1.0"
post = open("post.bin", "rb").read()
exchanges = [
    ("GET", "/note.txt", None),
    ("POST", "/upload", post),
    ("GET", "/blob.bin", None),
    ("HEAD", "/blob.bin", None),
    ("GET", "/page.html", None),
]
conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
local_ports = set()
for index, (method, path, body) in enumerate(exchanges):
    conn.request(method, origin + path, body=body)
    local_ports.add(conn.sock.getsockname()[1])
    response = conn.getresponse()
    data = response.read()
    open("resp%d.out" % index, "wb").write(data)
    print("%s %s %d %s" % (method, path, response.status, response.getheader("X-Body-File", "-")))
    if response.will_close:
        conn.close()
print("connections %d" % len(local_ports))
)PY";

struct VersionCase {
    const char* version;
    const char* connections;  // what the client reports at the end
};

void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << "HTTP/" << c.version;
}

class PythonClient : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PythonClient, SeriesOfRequestsOnKeptConnections) {
    const VersionCase& c = GetParam();
    std::string python;
    TARNOVEX_REQUIRE_PROGRAM(python, "python3");
    TempDir folder;
    NginxOrigin origin;
    TARNOVEX_REQUIRE_ORIGIN(origin);
    HeadlessProxy proxy;
    TARNOVEX_REQUIRE_PROXY(proxy);
    const std::string page = "<html><body><p>python</p></body></html>\n";
    const std::string blob = pattern_bytes(3 * 1024 * 1024 + 5, 7);
    const std::string post = pattern_bytes(150 * 1024 + 1, 8);
    const std::string note = "a plain text note\n";
    origin.put_file("page.html", page);
    origin.put_file("note.txt", note);
    origin.put_file("blob.bin", blob);
    write_file("post.bin", post);

    ProgramResult run =
        run_program({python, "-c", client_script, std::to_string(proxy.port()),
                     "http://127.0.0.1:" + std::to_string(origin.port()), c.version},
                    60000);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::istringstream lines(run.out);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        seen.push_back(line);
    }
    ASSERT_EQ(seen.size(), 6u) << run.out;
    EXPECT_EQ(seen[0], "GET /note.txt 200 -");
    EXPECT_EQ(seen[1].substr(0, 17), "POST /upload 200 ");
    EXPECT_EQ(seen[2], "GET /blob.bin 200 -");
    EXPECT_EQ(seen[3], "HEAD /blob.bin 200 -");
    EXPECT_EQ(seen[4], "GET /page.html 200 -");
    EXPECT_EQ(seen[5], std::string("connections ") + c.connections);

    EXPECT_EQ(read_file("resp0.out"), note);
    EXPECT_EQ(read_file("resp1.out"), "stored\n");
    EXPECT_TRUE(origin.uploaded(seen[1].substr(17)) == post) << "the origin stored other bytes";
    EXPECT_TRUE(read_file("resp2.out") == blob) << "the binary differs";
    EXPECT_EQ(read_file("resp3.out"), "");
    EXPECT_EQ(read_file("resp4.out"), page);
}

// HTTP/1.1 keeps the one connection throughout (the HTML page, whose length may change on
// the way, comes last: it ends the connection). An HTTP/1.0 client that does not ask for
// keep-alive gets each answer on a connection of its own.
INSTANTIATE_TEST_SUITE_P(Versions, PythonClient,
                         ::testing::Values(VersionCase{"1.1", "1"}, VersionCase{"1.0", "5"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return std::string("http_") +
                                    (std::string(info.param.version) == "1.1" ? "1_1" : "1_0");
                         });

}  // namespace
}  // namespace tarnovex::testing
