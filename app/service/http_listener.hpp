#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A small HTTP/1.1 server for a few documents, such as the metrics that Prometheus scrapes: GET
// of a document's path answers 200 with the text that `body` makes for that request (or what
// its `answer` makes); any other path is 404 and any other method 405. It keeps connections
// alive between requests, gives each request 10 s to arrive, and serves at most 16 connections
// at a time: a new client beyond them takes the place of the one that has waited longest for a
// request. It runs on a thread and an event loop of its own, which nothing ends but its
// destruction: a failed accept (out of descriptors) is retried after a pause, and an exception
// in a handler drops that connection and is shown once in a warning block. Destroying it closes
// its connections at once.
class HttpListener {
public:
    // A status and a body, for a document whose status varies.
    struct Answer {
        unsigned status = 200;
        std::string body;
    };
    struct Document {
        std::string path;         // "/metrics"
        std::string content_type; // "text/plain; version=0.0.4; charset=utf-8"
        std::function<std::string()> body;
        // When set, answers in place of `body`, with its own status ("/healthz": 200 or 503).
        std::function<Answer()> answer = {};
    };

    // Listens on `address`, an IPv4 or IPv6 address and a port ("127.0.0.1:9464",
    // "[::1]:9464"). Throws std::system_error, whose what() is the system's reason ("Address
    // already in use", "Cannot assign requested address"), when it cannot.
    HttpListener(const std::string& address, Document document);
    // The same for several documents, each at its own path.
    HttpListener(const std::string& address, std::vector<Document> documents);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

private:
    class Server;
    std::unique_ptr<Server> server;
};
