#pragma once
// The viewer program's windows on an X display of the test's own: the
// mapped top-level windows of a process with their titles, and the close
// request a window manager sends when the user clicks a close box.

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

// The mapped top-level windows of one process and their titles.
class XDisplay {
public:
    explicit XDisplay(const QString& display)
    {
        // An X server started without -noreset turns a connection away while
        // it resets after its last client left.
        for (int i = 0; i < 50; ++i) {
            c = xcb_connect(display.toLatin1().constData(), nullptr);
            if (!xcb_connection_has_error(c))
                return;
            xcb_disconnect(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        c = xcb_connect(display.toLatin1().constData(), nullptr);
    }
    ~XDisplay() { xcb_disconnect(c); }
    bool ok() const { return !xcb_connection_has_error(c); }

    struct Window {
        xcb_window_t id;
        QString title;
    };

    std::vector<Window> WindowsOf(qint64 pid)
    {
        std::vector<Window> out;
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto tree = Reply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree)
            return out;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n; ++i) {
            auto attrs = Reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr));
            if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            QByteArray p = Property(kids[i], Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            if (p.size() != 4 || *reinterpret_cast<const uint32_t*>(p.constData()) != uint32_t(pid))
                continue;
            out.push_back({kids[i], QString::fromUtf8(Property(kids[i], Atom("_NET_WM_NAME"), Atom("UTF8_STRING")))});
        }
        return out;
    }

    // What a window manager sends when the user clicks a window's close box.
    void Close(xcb_window_t w)
    {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = Atom("WM_PROTOCOLS");
        ev.data.data32[0] = Atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
    }

private:
    template <class T>
    static std::unique_ptr<T, decltype(&free)> Reply(T* r) { return {r, &free}; }

    xcb_atom_t Atom(const char* name)
    {
        auto r = Reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr));
        return r ? r->atom : XCB_ATOM_NONE;
    }

    QByteArray Property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type)
    {
        auto r = Reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1024), nullptr));
        if (!r)
            return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
    }

    xcb_connection_t* c = nullptr;
};

