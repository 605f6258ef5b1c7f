// bm_http_bench_server <bytes>
// Serves GET /body (<bytes> of a fixed pattern, with its length) and takes POST /usage/upload
// (answers 200 when the form has a part "file") on 127.0.0.1 at a free port,
// prints the port on a line of its own and runs until its standard input closes.
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "cli/ToolUsage.h"

// Printed for --help or -h, which starts nothing.
constexpr const char* kHttpBenchServerUsage =
    "Usage: bm_http_bench_server BYTES\n"
    "Serves GET /body (BYTES of a fixed pattern) and takes POST /usage/upload on 127.0.0.1 at a free\n"
    "port; prints the port on a line of its own and runs until its standard input closes.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kHttpBenchServerUsage);
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <bytes>\n";
        return 2;
    }
    const std::uint64_t total = std::strtoull(argv[1], nullptr, 10);
    // One pattern block written again and again: the server must not be the slow side.
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);

    httplib::Server server;
    server.Get("/body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     const std::size_t at = offset % block.size();
                                     const std::size_t n = std::min(length, block.size() - at);
                                     return sink.write(block.data() + at, n);
                                 });
    });
    // Takes an upload (a whole multipart body, as the usage service does) and accepts it.
    server.Post("/usage/upload", [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.has_file("file") ? 200 : 400;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "cannot bind a loopback port\n";
        return 1;
    }
    std::thread stopper([&] {
        std::string line;
        while (std::getline(std::cin, line)) {}
        server.stop();
    });
    std::cout << port << std::endl;
    server.listen_after_bind();
    stopper.join();
    return 0;
}
