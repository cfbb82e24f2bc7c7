// Local request/response messaging between the device's processes: one UDP datagram
// each way on 127.0.0.1, the service (and its port) chosen by the path's first component.
#pragma once

#include <cstdint>

// One row of the service-port table: a path prefix and the UDP port of its service.
struct omsg_service {
    const char* path;
    uint16_t port;
};

// The table differs per program (the daemon has no "/nvs" row), so it is not part of
// orvik_base: a program links orvik_omsg_services_daemon or orvik_omsg_services_gateway.
extern const omsg_service omsg_services[];
extern const int omsg_service_count;

enum {
    OMSG_BUFFER_SIZE = 32768,  // request and reply buffers, terminator included
    OMSG_MAX_ROUTES = 128,
    OMSG_URL_SIZE = 128,       // a route path holds at most 127 characters
    OMSG_WAIT_US = 400000,     // the client's single wait for a reply
};

// Port of the first service whose prefix starts the url, else -1.
int omsg_service_port(const char* url);

// Client: one object per exchange (or reused; each request invalidates the previous body).
class omsg {
public:
    omsg();
    ~omsg();
    omsg(const omsg&) = delete;
    omsg& operator=(const omsg&) = delete;

    // Sends one request and waits once, 400 ms, for the reply. Returns the reply code or -1;
    // the reply body is then in `body` (NULL without a reply or without a separator).
    int request(const char* url, const char* body);

    char* buf;
    const char* body;
};

// Sends one request and does not wait for the reply: for notices from threads that must
// never block (real-time audio and media). 0 when sent, -1 otherwise. Allocates nothing.
int omsg_post(const char* url, const char* body);

// A route handler; runs on the server's receive thread and answers with omsg_reply.
// body is "" for a request without body, NULL only when the datagram has no separator.
typedef void (*omsg_handler)(const char* body);

// Starts the server of a service prefix ("/talk"): binds 127.0.0.1 at its port and starts
// the receive thread. 0 or -1.
int omsg_init(const char* service);

// Appends an exact-path route; -1 when 128 routes exist or the path is too long.
int omsg_register(const char* url, omsg_handler handler);

// Answers the request in hand; returns the bytes sent or -1. body may be NULL.
int omsg_reply(int code, const char* body);
