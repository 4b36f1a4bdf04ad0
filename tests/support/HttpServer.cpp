/*
 * Answers HTTP requests on a loopback socket from one background thread. The constructor binds,
 * listens and starts the thread, which waits on both the listener and a stop pipe; the destructor
 * writes to that pipe and joins the thread before it closes the descriptors. An accepted
 * connection gets at most one reply, looked up by path, and is then closed. The reply map and the
 * request log are shared with the test's threads under one mutex, so replies can be added while
 * the server runs.
 */
#include "tests/support/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

void sendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, so the loop goes on from there. MSG_NOSIGNAL makes
        // a client that has hung up an error here instead of a SIGPIPE.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

} // namespace

HttpServer::HttpServer()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    port_ = ntohs(address.sin_port);
    // Set only after all the steps above have succeeded, because listening() judges by it.
    listener_ = fd;
    thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer()
{
    if (thread_.joinable()) {
        [[maybe_unused]] const ssize_t written = write(stopPipe_[1], "x", 1);
        thread_.join();
    }
    for (const int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void HttpServer::serve(const std::string& path, Reply reply)
{
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::string HttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::requestedPaths() const
{
    std::lock_guard lock(mutex_);
    return requested_;
}

void HttpServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            answer(connection);
            close(connection);
        }
    }
}

void HttpServer::answer(int connection)
{
    // Reads the request head only: the clients under test send nothing after it.
    std::string head;
    char buffer[4096];
    // The head may come in pieces, so the blank line is searched for in all that has arrived.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, 5000) <= 0) {
            return;
        }
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        head.append(buffer, static_cast<size_t>(n));
    }
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
    // from 4 on.
    const size_t pathStart = head.find(' ');
    const size_t pathEnd = head.find(' ', pathStart + 1);
    if (pathStart == std::string::npos || pathEnd == std::string::npos) {
        return;
    }
    const std::string path = head.substr(pathStart + 1, pathEnd - pathStart - 1);
    Reply reply{404, "not found", {}};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a client that has its answer also finds its path
        // in the log, even for a 404.
        requested_.push_back(path);
        if (const auto found = replies_.find(path); found != replies_.end()) {
            reply = found->second;
        }
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n" +
                           "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& header : reply.headers) {
        response += header + "\r\n";
    }
    sendAll(connection, response + "\r\n" + reply.body);
}
