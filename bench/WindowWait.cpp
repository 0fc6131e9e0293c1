// Starts a program and prints how long, in seconds, it took until a top-level window of
// the given title was mapped. The X server tells of the mapping (MapNotify on the root),
// so nothing polls: no process of the measurement competes with the program for the
// processor meanwhile. The program is then ended with SIGTERM.
//
//     sveltor_window_wait TITLE PROGRAM [ARGUMENT...]
//
// Exit status 1, with a message, when the program ends first or 30 s pass.
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using TClock = std::chrono::steady_clock;

// The window's title: _NET_WM_NAME where it is set, else WM_NAME.
std::string TitleOf(xcb_connection_t* x, xcb_window_t window, xcb_atom_t netName, xcb_atom_t utf8) {
    for (const auto& [property, type] :
         {std::pair{netName, utf8},
          std::pair{xcb_atom_t{XCB_ATOM_WM_NAME}, xcb_atom_t{XCB_ATOM_STRING}}}) {
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(x, xcb_get_property(x, 0, window, property, type, 0, 1024),
                                   nullptr),
            &std::free);
        if (reply && xcb_get_property_value_length(reply.get()) > 0)
            return std::string(
                static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }
    return {};
}

xcb_atom_t Atom(xcb_connection_t* x, const char* name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TITLE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const std::string title = argv[1];
    int screenNumber = 0;
    xcb_connection_t* x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x) != 0) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const xcb_atom_t netName = Atom(x, "_NET_WM_NAME"), utf8 = Atom(x, "UTF8_STRING");
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    const TClock::time_point start = TClock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        ::_exit(127);
    }
    const auto finish = [&](int status) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        xcb_disconnect(x);
        return status;
    };
    pollfd connection{xcb_get_file_descriptor(x), POLLIN, 0};
    while (TClock::now() - start < std::chrono::seconds(30)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            const xcb_window_t window =
                mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
            std::free(event);
            if (mapped && TitleOf(x, window, netName, utf8) == title) {
                const std::chrono::duration<double> took = TClock::now() - start;
                std::printf("%.6f\n", took.count());
                return finish(0);
            }
        }
        if (xcb_connection_has_error(x) != 0)
            return finish(1);
        if (::waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "%s ended before its window showed\n", title.c_str());
            xcb_disconnect(x);
            return 1;
        }
        // Woken by the server's next event; the timeout only looks after the program.
        ::poll(&connection, 1, 100);
    }
    std::fprintf(stderr, "no window \"%s\" within 30 s\n", title.c_str());
    return finish(1);
}
