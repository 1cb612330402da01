// A frame server on <dir>/.__scli for the client tests: it answers in one of several ways
// and keeps every request text it received.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt {

struct TestServer {
    enum Mode {
        ANSWER,            // reads the request, replies with `reply` (which may hold NUL bytes)
        HUGE_LENGTH,       // reads the request, sends the length word `word` and a few bytes, closes
        PARTIAL,           // reads the request, announces 10 bytes, sends 3, closes
        CLOSE_AFTER_READ,  // reads the request and closes without a reply
        NEVER_ANSWER,      // reads the request and holds the connection open
        NEVER_READ,        // accepts and holds the connection open without reading
        SHUT_READ,         // accepts, shuts its reading side, closes 200 ms later
        SLOW,              // reads the request, sends the length word after `delay_ms`, the text after another
        NO_ACCEPT,         // listens with a queue of 0 and never accepts
    };

    explicit TestServer(const std::string &path, Mode mode = ANSWER, std::string reply = "{\"ret\":0}");
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    std::vector<std::string> requests();  // request texts received so far, in order
    int connections() const { return accepted.load(); }

    std::string path;
    Mode mode;
    std::string reply;
    uint32_t word = 0x80000000u;
    int delay_ms = 1500;

private:
    void serve();
    void handle(int fd);
    int lfd = -1;
    int stop_pipe[2] = {-1, -1};
    std::atomic<int> accepted{0};
    std::mutex mu;
    std::vector<std::string> got;
    std::vector<int> held;
    std::thread th;
};

// Descriptors open in this process now (the directory's own one included, so two counts compare).
int open_fds();

}  // namespace vt
