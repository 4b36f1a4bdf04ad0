#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of code that fetches documents: it serves
// fixed replies by path (404 for the rest), one connection at a time, and counts requests.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::string> headers; // "Name: value"
    };

    HttpServer(); // listens on a free port; listening() tells whether that worked
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    void serve(const std::string& path, Reply reply);
    std::string url(const std::string& path) const;
    std::vector<std::string> requestedPaths() const;

private:
    void run();
    void answer(int connection);

    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requested_;
    std::thread thread_;
};
