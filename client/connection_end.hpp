#pragma once

namespace nuvrel::ipn {

// How a connection attempt ended: who or what ended it, and the stage that failed if one did.
struct ConnectionEnd {
    enum class Cause {
        server_close,  // the server sent a close frame
        stage_failure, // resolving, connecting, the proxy, TLS or the WebSocket handshake failed
        io_error,      // reading or writing an open connection failed
        dead_peer,     // the server stopped answering the keep-alive pings
        client_stop,   // disconnect(), shutdown() or the destructor
        exception,     // an exception left the event loop: a handler's, or a library's
    } cause = Cause::client_stop;
    enum class Stage {
        none,
        resolve,
        connect,
        tls,
        websocket,
        read,
        write,
        close,
        proxy, // the tunnel through a proxy, between connect and tls
        start  // setting up the attempt: its session and its I/O thread
    } stage = Stage::none;
};

} // namespace nuvrel::ipn
