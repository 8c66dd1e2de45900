// FreeRDP on a thread of its own: the opening, the drawing into its gdi
// image, input, the clipboard and display-control channels, and the two
// queues that are all the session loop sees of it.

#include "rdp/device.hpp"

#include <fmt/core.h>
#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/codec/color.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "rdp/certificate.hpp"
#include "rdp/keys.hpp"
#include "rdp/pointer.hpp"
#include "runtime/time.hpp"

namespace gateway::rdp::device {

namespace asio = boost::asio;
using boost::system::error_code;
using Ring = asio::experimental::concurrent_channel<void(error_code)>;

// Runs one FreeRDP connection on its own thread and joins it to the asio session loop.
// Connection::start creates the Exchange that both sides share and starts run, which connects and
// then alternates between FreeRDP's events and queued commands. Events go out through push to
// take, commands come in through send to run_commands, and both queues are bounded, so either side
// may have to wait. Unless the session is stopping, the last event is Failed, Left or Violation;
// after it the thread sets done. finish stops the thread and waits for it.
struct Exchange {
    explicit Exchange(asio::any_io_executor ex) : ring(ex, 1), room(ex, 1) {}
    ~Exchange() {
        if (wake) {
            CloseHandle(wake);
        }
    }

    // Guards both queues, stopping, done and instance. It is released before run_commands is
    // called, so that the session loop can go on meanwhile.
    std::mutex m;
    // Wakes push when room or commands appear or the session stops, and finish when the thread is
    // done.
    std::condition_variable cv;
    std::deque<Event> events;
    std::deque<Command> commands;
    bool stopping = false;
    bool done = false;
    freerdp* instance = nullptr;  // while the thread has one
    // Manual-reset event that ends the thread's wait on FreeRDP's handles; set by send, note and
    // finish, reset by run.
    HANDLE wake = nullptr;
    std::atomic<bool> display_ready{false};
    // Both rings hold one token, and a try_send that finds the ring full can be ignored: a token
    // only means "look again", and the woken side rechecks the state under the lock.
    Ring ring;  // an event was queued or the thread ended
    Ring room;  // the thread took commands
    std::thread thread;
};

namespace {

constexpr char nego_log[] = "com.freerdp.core.nego";
constexpr char nla_log[] = "com.freerdp.core.nla";
constexpr std::size_t max_parts = 64;  // drawn rectangles sent one by one; more are joined

// Set only on the connecting thread and until the opening is over, so log lines from other
// threads, and later ones, leave the marks alone.
thread_local opening::Marks* current_marks = nullptr;

BOOL on_log_message(const wLogMessage* msg) {
    // The negotiation's and CredSSP's debug lines tell how far the device
    // went along.
    if (current_marks && msg && msg->FormatString) {
        // These tests depend on FreeRDP's exact wording, mostly on the format string before its
        // arguments are filled in. With a library that words its lines differently the marks would
        // stay unset and classify would have less to go by.
        const std::string_view f(msg->FormatString);
        if (f.starts_with("RDP_NEG_RSP")) {
            current_marks->answered = true;
        } else if (f.starts_with("RDP_NEG_FAILURE")) {
            current_marks->answered = true;
            current_marks->negotiation_failed = true;
        } else if (f.starts_with("NLA.pubKeyAuth")) {
            current_marks->credentials_sent = true;
        } else if (msg->TextString &&
                   std::string_view(msg->TextString) == "Client: Sending PubKeyAuth Token") {
            current_marks->credentials_accepted = true;
        }
    }
    return TRUE;
}

BOOL on_log_other(const wLogMessage*) {
    return TRUE;
}

// FreeRDP's log lines would reach standard output and error unprefixed:
// they all go to a callback that keeps only what the opening needs.
void quiet_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        wLog* root = WLog_GetRoot();
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        wLogCallbacks callbacks{};
        callbacks.data = on_log_other;
        callbacks.image = on_log_other;
        callbacks.message = on_log_message;
        callbacks.package = on_log_other;
        WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
        // The root is cut down to errors, but the two named loggers must stay at debug, the level
        // of the lines on_log_message looks for. The settings are process-wide, hence the
        // once_flag.
        WLog_SetLogLevel(root, WLOG_ERROR);
        WLog_SetLogLevel(WLog_Get(nego_log), WLOG_DEBUG);
        WLog_SetLogLevel(WLog_Get(nla_log), WLOG_DEBUG);
    });
}

// What the thread keeps beside FreeRDP's own context.
struct State {
    std::shared_ptr<Exchange> x;
    // Points at run's own parameter, so it is valid only while run is on the stack.
    opening::Terms* terms = nullptr;
    opening::Marks marks;
    keys::Keyboard keyboard;
    pointer::Pointer pointer;
    // The last position the operator sent; each mouse event goes out with it, button changes
    // included.
    std::uint16_t px = 0, py = 0;
    CliprdrClientContext* cliprdr = nullptr;
    DispClientContext* disp = nullptr;
    // Notes are added by channel callbacks, possibly on another thread, and emptied by
    // flush_notes.
    std::mutex notes_lock;
    clipboard::ClipboardNotes notes;
    bool resizing = false;
    // Set by desktop_resize; makes run end with Violation instead of Left.
    bool violation = false;
    bool stopped = false;
};

struct Context {
    rdpContext base;  // first: FreeRDP hands this out as its rdpContext
    State* state;
};

// The cast holds only for a context allocated with ContextSize set to sizeof(Context), and the
// result is usable only after run has stored the pointer.
State* state_of(rdpContext* c) {
    return reinterpret_cast<Context*>(c)->state;
}

void run_commands(State& s, std::deque<Command> commands);

// Queues an event, waiting while the queue is full; commands that arrive
// meanwhile are carried out so that neither side waits for the other.
bool push(State& s, Event e) {
    Exchange& x = *s.x;
    std::unique_lock lock(x.m);
    for (;;) {
        // A stopping session may take no more events, so waiting could last for ever: the event is
        // dropped and false tells the caller to end.
        if (x.stopping) {
            return false;
        }
        if (!x.commands.empty()) {
            auto commands = std::exchange(x.commands, {});
            // Unlocked first, because carrying out commands may take long and the session loop
            // needs the lock to take events.
            lock.unlock();
            // The command queue is empty again, so a send that waits for room can retry.
            x.room.try_send(error_code{});
            run_commands(s, std::move(commands));
            lock.lock();
            continue;
        }
        if (x.events.size() < events_capacity) {
            break;
        }
        // No predicate is needed: the loop tests stopping, commands and room again after each
        // wake, spurious ones included.
        x.cv.wait(lock);
    }
    x.events.push_back(std::move(e));
    lock.unlock();
    x.ring.try_send(error_code{});
    return true;
}

void send_key_events(State& s, rdpInput* input, const std::vector<keys::KeyEvent>& events) {
    for (const auto& e : events) {
        if (auto* k = std::get_if<keys::ScancodeEvent>(&e)) {
            const UINT16 flags =
                static_cast<UINT16>((k->extended ? KBD_FLAGS_EXTENDED : 0) |
                                    (k->pressed ? KBD_FLAGS_DOWN : KBD_FLAGS_RELEASE));
            freerdp_input_send_keyboard_event(input, flags, k->code);
        } else {
            const auto& u = std::get<keys::UnicodeEvent>(e);
            // A Unicode press has no flag of its own; only the release is marked.
            freerdp_input_send_unicode_keyboard_event(input, u.pressed ? 0 : KBD_FLAGS_RELEASE,
                                                      u.unit);
        }
    }
    (void)s;
}

void send_pointer_events(State& s, rdpInput* input,
                         const std::vector<pointer::PointerEvent>& events, bool with_move) {
    for (const auto& e : events) {
        // desktop_resize leaves moves out: it wants held buttons released, not the pointer moved.
        if (!with_move && std::holds_alternative<pointer::Move>(e)) {
            continue;
        }
        freerdp_input_send_mouse_event(input, pointer::flags(e), s.px, s.py);
    }
}

void offer(State& s, bool available) {
    if (!s.cliprdr) {
        return;
    }
    CLIPRDR_FORMAT format{clipboard::unicode_text, nullptr};
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    // An empty list is still sent: it tells the device that nothing can be pasted, and the channel
    // expects a list once the monitor is ready.
    list.numFormats = available ? 1 : 0;
    list.formats = available ? &format : nullptr;
    s.cliprdr->ClientFormatList(s.cliprdr, &list);
}

void ask(State& s) {
    if (!s.cliprdr) {
        return;
    }
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = clipboard::unicode_text;
    // The answer arrives later, in on_data_response.
    s.cliprdr->ClientFormatDataRequest(s.cliprdr, &request);
}

void give(State& s, const std::optional<std::string>& text) {
    if (!s.cliprdr) {
        return;
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    // Declared outside the branch so that the bytes outlive the response call that points to them.
    std::vector<std::uint8_t> data;
    if (text) {
        data = clipboard::encode(*text);
        response.msgFlags = CB_RESPONSE_OK;
        response.dataLen = static_cast<UINT32>(data.size());
        response.requestedFormatData = data.data();
    } else {
        // A refusal is answered too, or the device's paste would go on waiting for its data.
        response.msgFlags = CB_RESPONSE_FAIL;
    }
    s.cliprdr->ClientFormatDataResponse(s.cliprdr, &response);
}

void layout(State& s, const Layout& l) {
    // Before the device has announced its display capabilities the layout is dropped silently; the
    // session can ask Connection::display_ready first.
    if (!s.disp || !s.x->display_ready.load()) {
        return;
    }
    DISPLAY_CONTROL_MONITOR_LAYOUT monitor{};
    monitor.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    monitor.Width = l.width;
    monitor.Height = l.height;
    monitor.PhysicalWidth = millimetres(l.width);
    monitor.PhysicalHeight = millimetres(l.height);
    monitor.Orientation = ORIENTATION_LANDSCAPE;
    monitor.DesktopScaleFactor = 100;
    monitor.DeviceScaleFactor = 100;
    s.disp->SendMonitorLayout(s.disp, 1, &monitor);
}

void run_commands(State& s, std::deque<Command> commands) {
    // Read without the lock, because only run, on this same thread, changes it. It is null when
    // run failed before connecting, and input commands are then skipped.
    rdpInput* input = s.x->instance ? s.x->instance->input : nullptr;
    for (auto& c : commands) {
        if (auto* k = std::get_if<Key>(&c)) {
            // push can lead here in the middle of a resize with commands meant for the old
            // desktop. Keys, pointer events and layouts are then dropped, not kept for later,
            // while clipboard commands still run.
            if (!s.resizing && input) {
                send_key_events(s, input, s.keyboard.key(k->keysym, k->pressed));
            }
        } else if (auto* p = std::get_if<Point>(&c)) {
            if (!s.resizing && input) {
                s.px = p->x;
                s.py = p->y;
                send_pointer_events(s, input, s.pointer.moved(p->mask), true);
            }
        } else if (auto* o = std::get_if<clipboard::OfferText>(&c)) {
            offer(s, o->available);
        } else if (std::holds_alternative<clipboard::AskForText>(c)) {
            ask(s);
        } else if (auto* g = std::get_if<clipboard::GiveText>(&c)) {
            give(s, g->text);
        } else if (auto* l = std::get_if<Layout>(&c)) {
            if (!s.resizing) {
                layout(s, *l);
            }
        }
    }
}

// The channel may call back on a thread of its own: the loop is woken to
// hand the notice on.
void note(State& s, clipboard::Said said) {
    {
        // push is not called from here, since it could block the channel's thread and carry out
        // commands on it. run passes the notices on through flush_notes.
        std::lock_guard lock(s.notes_lock);
        s.notes.add(std::move(said));
    }
    SetEvent(s.x->wake);
}

// The clipboard channel's backend.

UINT on_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
    auto& s = *static_cast<State*>(c->custom);
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
    general.version = CB_CAPS_VERSION_2;
    // No optional feature is announced, neither file streams nor clipboard locking, which fits the
    // file and lock handlers below that do nothing.
    general.generalFlags = 0;
    CLIPRDR_CAPABILITIES caps{};
    caps.msgType = CB_CLIP_CAPS;
    caps.cCapabilitiesSets = 1;
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    c->ClientCapabilities(c, &caps);
    // The session answers this notice with OfferText, which sends the format list that the
    // channel's opening expects next.
    note(s, clipboard::WhatIsThere{});
    return CHANNEL_RC_OK;
}

UINT on_server_capabilities(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) {
    return CHANNEL_RC_OK;
}

UINT on_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
    auto& s = *static_cast<State*>(c->custom);
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    // Each list is acknowledged, even one without text, since the device expects a response; the
    // loop then adds one notice at most.
    c->ClientFormatListResponse(c, &response);
    for (UINT32 i = 0; i < list->numFormats; ++i) {
        if (list->formats[i].formatId == clipboard::unicode_text) {
            note(s, clipboard::CopiedText{});
            break;
        }
    }
    return CHANNEL_RC_OK;
}

UINT on_format_list_response(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
}

UINT on_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST*) {
    note(*static_cast<State*>(c->custom), clipboard::WantsText{});
    return CHANNEL_RC_OK;
}

UINT on_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
    // Failed, oversized or missing data produces no notice, so the session hears nothing back for
    // its request. Zero bytes are accepted and decode to an empty text.
    if ((r->msgFlags & CB_RESPONSE_FAIL) || r->dataLen > clipboard::max_data_bytes ||
        (r->dataLen > 0 && !r->requestedFormatData)) {
        return CHANNEL_RC_OK;
    }
    auto text = clipboard::decode({r->requestedFormatData, r->dataLen});
    if (text) {
        note(*static_cast<State*>(c->custom), clipboard::Text{std::move(*text)});
    }
    return CHANNEL_RC_OK;
}

UINT on_file_contents(CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_REQUEST*) {
    return CHANNEL_RC_OK;
}

UINT on_lock(CliprdrClientContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA*) {
    return CHANNEL_RC_OK;
}

UINT on_unlock(CliprdrClientContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA*) {
    return CHANNEL_RC_OK;
}

// The flag is atomic because this may run on a channel thread while the session loop reads it
// through Connection::display_ready.
UINT on_display_caps(DispClientContext* d, UINT32, UINT32, UINT32) {
    // No layout is sent when the channel opens; the session asks later.
    static_cast<State*>(d->custom)->x->display_ready.store(true);
    return CHANNEL_RC_OK;
}

void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
    auto& s = *state_of(static_cast<rdpContext*>(context));
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        auto* c = static_cast<CliprdrClientContext*>(e->pInterface);
        // The handlers that need the State reach it through custom, so it is set before they are
        // installed.
        c->custom = &s;
        c->MonitorReady = on_monitor_ready;
        c->ServerCapabilities = on_server_capabilities;
        c->ServerFormatList = on_format_list;
        c->ServerFormatListResponse = on_format_list_response;
        c->ServerFormatDataRequest = on_data_request;
        c->ServerFormatDataResponse = on_data_response;
        c->ServerFileContentsRequest = on_file_contents;
        c->ServerLockClipboardData = on_lock;
        c->ServerUnlockClipboardData = on_unlock;
        s.cliprdr = c;
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
        auto* d = static_cast<DispClientContext*>(e->pInterface);
        d->custom = &s;
        d->DisplayControlCaps = on_display_caps;
        s.disp = d;
    }
}

void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    auto& s = *state_of(static_cast<rdpContext*>(context));
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        // Commands can still arrive after the channel has closed; with the pointer cleared, offer,
        // ask and give return without using it.
        s.cliprdr = nullptr;
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
        s.disp = nullptr;
        s.x->display_ready.store(false);
    }
}

// The connection's callbacks.

BOOL pre_connect(freerdp* instance) {
    rdpContext* context = instance->context;
    // Subscribed before the add-ins load, so that no channel can connect unnoticed and be left
    // without its handlers.
    PubSub_SubscribeChannelConnected(context->pubSub, on_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
    return freerdp_client_load_addins(context->channels, instance->settings);
}

BOOL end_paint(rdpContext* context) {
    auto& s = *state_of(context);
    rdpGdi* gdi = context->gdi;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    // A null region means that nothing was drawn since the marks were last reset.
    if (!hwnd->invalid || hwnd->invalid->null || hwnd->ninvalid <= 0) {
        return TRUE;
    }
    const drawing::Image image{gdi->primary_buffer, gdi->stride,
                               static_cast<std::uint32_t>(gdi->width),
                               static_cast<std::uint32_t>(gdi->height)};
    Drawn drawn;
    auto add = [&](const GDI_RGN& r) {
        if (auto part = drawing::copy(image, r.x, r.y, r.w, r.h)) {
            drawn.parts.push_back(std::move(*part));
        }
    };
    // With 64 rectangles each is copied on its own; with 65 only the one region that encloses them
    // is, which may hold more pixels but keeps the number of parts bounded.
    if (static_cast<std::size_t>(hwnd->ninvalid) > max_parts) {
        add(*hwnd->invalid);
    } else {
        for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
            add(hwnd->cinvalid[i]);
        }
    }
    // Reset here, or the next paint would send these rectangles again; this happens even when no
    // part came out of them.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    if (drawn.parts.empty()) {
        return TRUE;
    }
    return push(s, std::move(drawn)) ? TRUE : FALSE;
}

BOOL desktop_resize(rdpContext* context) {
    auto& s = *state_of(context);
    const UINT32 w = context->settings->DesktopWidth;
    const UINT32 h = context->settings->DesktopHeight;
    // The upper bound also lets the casts to 16 bits below keep the exact value.
    if (w == 0 || h == 0 || w > 8192 || h > 8192) {
        s.violation = true;
        return FALSE;
    }
    // Stays set until Resized is queued, because push may carry out commands while it waits for
    // room.
    s.resizing = true;
    if (!gdi_resize(context->gdi, w, h)) {
        s.violation = true;
        return FALSE;
    }
    // Whatever the operator held is let go on the new desktop.
    send_key_events(s, context->input, s.keyboard.release_all());
    send_pointer_events(s, context->input, s.pointer.moved(0), false);
    const bool pushed =
        push(s, Resized{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)});
    s.resizing = false;
    return pushed ? TRUE : FALSE;
}

// gdi's own handler, stored by post_connect before it is replaced; bitmap_update forwards to it.
pBitmapUpdate gdi_bitmap_update = nullptr;

// A device may send bitmaps of a new desktop size before the reactivation
// that brings it: those that do not fit the image are dropped (the new
// desktop is drawn afresh once it is active) instead of ending the session.
BOOL bitmap_update(rdpContext* context, const BITMAP_UPDATE* update) {
    const auto w = static_cast<UINT32>(context->gdi->width);
    const auto h = static_cast<UINT32>(context->gdi->height);
    std::vector<BITMAP_DATA> fitting;
    fitting.reserve(update->number);
    for (UINT32 i = 0; i < update->number; ++i) {
        const BITMAP_DATA& r = update->rectangles[i];
        // On an image 1024 wide, a bitmap at left 960 with width 64 ends at 1024 and fits; one at
        // left 1000 ends at 1064 and is dropped.
        if (r.destLeft < w && r.destTop < h && r.destLeft + r.width <= w &&
            r.destTop + r.height <= h) {
            fitting.push_back(r);
        }
    }
    if (fitting.size() == update->number) {
        return gdi_bitmap_update(context, update);
    }
    // A shallow copy pointing at the filtered list: FreeRDP's own update stays unchanged, and
    // fitting must outlive the call.
    BITMAP_UPDATE some = *update;
    some.number = static_cast<UINT32>(fitting.size());
    some.rectangles = fitting.data();
    return gdi_bitmap_update(context, &some);
}

BOOL post_connect(freerdp* instance) {
    if (!gdi_init(instance, PIXEL_FORMAT_RGBX32)) {
        return FALSE;
    }
    // gdi_init has to come first: it installs the drawing handlers, one of which is saved here and
    // then replaced.
    gdi_bitmap_update = instance->update->BitmapUpdate;
    instance->update->BitmapUpdate = bitmap_update;
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    return TRUE;
}

int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16,
                       DWORD flags) {
    auto& s = *state_of(instance->context);
    if (flags & VERIFY_CERT_FLAG_REDIRECT) {
        // FreeRDP follows a server redirection by itself; the gateway does
        // not: the redirected connection goes no further than this.
        s.marks.redirected = true;
        return 0;
    }
    // The marks are how classify learns how far the opening got; the return value only tells
    // FreeRDP to go on or stop.
    s.marks.certificate_seen = true;
    const std::string_view pem(reinterpret_cast<const char*>(data), length);
    if (certificate::accepted(pem, s.terms->certificate)) {
        return 2;  // for this connection only
    }
    s.marks.certificate_refused = true;
    return 0;
}

BOOL authenticate(freerdp*, char**, char**, char**) {
    return TRUE;  // the operator was asked before; nothing more is asked here
}

void wipe_string(rdpSettings* settings, std::size_t id) {
    // The pointer leads into the settings' own storage, hence the cast: the characters are
    // overwritten in place before the null below releases that storage.
    if (const char* v = freerdp_settings_get_string(settings, id)) {
        wipe(const_cast<char*>(v), std::strlen(v));
    }
    freerdp_settings_set_string(settings, id, nullptr);
}

void flush_notes(State& s) {
    std::vector<clipboard::Said> notes;
    {
        // Taken out first and pushed without notes_lock, so that a full event queue does not hold
        // up the channel callbacks.
        std::lock_guard lock(s.notes_lock);
        notes = s.notes.take();
    }
    for (auto& n : notes) {
        if (!push(s, Notice{std::move(n)})) {
            return;
        }
    }
}

// finish aborts the connection under the same lock. As run stores null before freeing, finish
// meets either a live instance or none.
void set_instance(Exchange& x, freerdp* instance) {
    std::lock_guard lock(x.m);
    x.instance = instance;
}

// The thread's whole life: connect, loop, last event, teardown. It owns fd until FreeRDP takes it
// over, and it must reach the end, where done is set, because finish waits for that.
void run(std::shared_ptr<Exchange> x, int fd, opening::Terms terms) {
    quiet_logs();
    State s;
    s.x = x;
    s.terms = &terms;
    current_marks = &s.marks;

    freerdp* instance = freerdp_new();
    bool connected = false;
    if (instance) {
        // Must precede freerdp_context_new, which allocates this many bytes; with the default size
        // the state pointer would lie beyond the allocation.
        instance->ContextSize = sizeof(Context);
        instance->PreConnect = pre_connect;
        instance->PostConnect = post_connect;
        instance->VerifyX509Certificate = verify_certificate;
        instance->Authenticate = authenticate;
        if (freerdp_context_new(instance)) {
            reinterpret_cast<Context*>(instance->context)->state = &s;
            rdpSettings* settings = instance->settings;
            const std::string port = std::to_string(fd);
            if (opening::config(terms, settings) &&
                freerdp_settings_set_string(settings, FreeRDP_ServerHostname, "|") &&
                freerdp_settings_set_uint32(settings, FreeRDP_ServerPort,
                                            static_cast<UINT32>(fd))) {
                // Published before connecting, so that finish can abort an opening that hangs.
                set_instance(*x, instance);
                fd = -1;  // FreeRDP closes it
                connected = freerdp_connect(instance);
            }
            // Done whether or not the connection succeeded: the copies in the settings first, then
            // those in terms.
            wipe_string(settings, FreeRDP_Username);
            wipe_string(settings, FreeRDP_Password);
            wipe_string(settings, FreeRDP_Domain);
        }
    }
    const auto error =
        instance && instance->context ? freerdp_get_last_error(instance->context) : 0;
    wipe(terms.username.str());
    wipe(terms.password.str());
    if (!connected) {
        push(s, Failed{opening::classify(s.marks, error)});
    } else {
        current_marks = nullptr;
        rdpSettings* settings = instance->settings;
        // The size agreed with the device, which may differ from the one asked for.
        const auto w = static_cast<std::uint16_t>(settings->DesktopWidth);
        const auto h = static_cast<std::uint16_t>(settings->DesktopHeight);
        // Num Lock on, every other lock off, for the whole session.
        freerdp_input_send_synchronize_event(instance->input, KBD_SYNC_NUM_LOCK);
        bool going = push(s, Opened{w, h});
        while (going && !freerdp_shall_disconnect(instance)) {
            HANDLE handles[MAXIMUM_WAIT_OBJECTS];
            // One slot is kept back for wake, which is added behind FreeRDP's handles.
            DWORD n =
                freerdp_get_event_handles(instance->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
            if (n == 0) {
                break;
            }
            handles[n++] = x->wake;
            if (WaitForMultipleObjects(n, handles, FALSE, INFINITE) == WAIT_FAILED) {
                break;
            }
            // Reset before the queue is read: a command queued after this sets the event again,
            // whereas a later reset could erase that signal and leave the command waiting.
            ResetEvent(x->wake);
            std::deque<Command> commands;
            {
                std::lock_guard lock(x->m);
                if (x->stopping) {
                    break;
                }
                commands = std::exchange(x->commands, {});
            }
            if (!commands.empty()) {
                x->room.try_send(error_code{});
                run_commands(s, std::move(commands));
            }
            // Drives FreeRDP's callbacks: end_paint and desktop_resize, with the pushes they make,
            // run inside this call.
            if (!freerdp_check_event_handles(instance->context)) {
                break;
            }
            flush_notes(s);
            if (s.violation) {
                break;
            }
        }
        // Notices from the last round still go out ahead of the final event.
        flush_notes(s);
        if (s.violation) {
            push(s, Violation{});
        } else {
            push(s, Left{});
        }
        gdi_free(instance);
        freerdp_disconnect(instance);
    }
    set_instance(*x, nullptr);
    if (instance) {
        if (instance->context) {
            freerdp_context_free(instance);
        }
        freerdp_free(instance);
    }
    // Still set only when FreeRDP did not take the descriptor over.
    if (fd >= 0) {
        ::close(fd);
    }
    current_marks = nullptr;
    {
        std::lock_guard lock(x->m);
        // Set last, after FreeRDP is released and the final event is queued, so that ended turns
        // true only once that event has been taken.
        x->done = true;
    }
    x->cv.notify_all();
    x->ring.try_send(error_code{});
}

}  // namespace

// Returns a Connection even when the event or the duplicate cannot be made: no thread starts then,
// and the failure is queued as an ordinary Failed event.
std::unique_ptr<Connection> Connection::start(int socket, opening::Terms terms,
                                              asio::any_io_executor ex) {
    static const bool provider = [] {
        freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
        return true;
    }();
    (void)provider;
    std::unique_ptr<Connection> c(new Connection());
    c->x_ = std::make_shared<Exchange>(ex);
    c->x_->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    c->socket_ = socket;
    // FreeRDP closes its duplicate, while socket_ stays usable for the shutdown in finish, which
    // acts on the connection behind both.
    const int copy = ::dup(socket);
    if (!c->x_->wake || copy < 0) {
        if (copy >= 0) {
            ::close(copy);
        }
        std::lock_guard lock(c->x_->m);
        c->x_->events.push_back(Failed{opening::OpenFailure::SignInUnfinished});
        c->x_->done = true;
        return c;
    }
    c->x_->thread = std::thread(run, c->x_, copy, std::move(terms));
    return c;
}

// This can end the whole process, when the thread misses finish's time limit.
Connection::~Connection() {
    if (!finished_) {
        finish("session ended", nullptr);
    }
}

// Also true when the thread is done with nothing queued, so that wait does not hang on an event
// that will not come.
bool Connection::ready() const {
    std::lock_guard lock(x_->m);
    return !x_->events.empty() || x_->done;
}

bool Connection::ended() const {
    std::lock_guard lock(x_->m);
    return x_->done && x_->events.empty();
}

// An event queued between the check and async_receive leaves its token in the ring and is not
// missed; a stale token merely costs another check.
asio::awaitable<void> Connection::wait() {
    while (!ready()) {
        co_await x_->ring.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

std::optional<Event> Connection::take() {
    std::optional<Event> e;
    {
        std::lock_guard lock(x_->m);
        if (x_->events.empty()) {
            return std::nullopt;
        }
        e.emplace(std::move(x_->events.front()));
        x_->events.pop_front();
    }
    // Room was made, so a push waiting on a full queue can go on.
    x_->cv.notify_all();
    return e;
}

// True means queued, not carried out. False means that the session is stopping or over, or that
// the queue stayed full until the limit; even a limit of zero allows one attempt.
asio::awaitable<bool> Connection::send(Command command, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(x_->m);
            if (x_->stopping || x_->done) {
                co_return false;
            }
            if (x_->commands.size() < commands_capacity) {
                x_->commands.push_back(std::move(command));
                // Both signals are needed: the thread may be waiting on handles in run or for room
                // in push.
                SetEvent(x_->wake);
                x_->cv.notify_all();
                co_return true;
            }
        }
        // Measured against the fixed deadline, so repeated wakes do not extend the wait.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            co_return false;
        }
        auto waiting = x_->room.async_receive(asio::as_tuple(asio::use_awaitable));
        // Token or timeout makes no difference: the loop tries once more either way and then gives
        // up if the time is over.
        auto r = co_await runtime::timeout(left, std::move(waiting));
        (void)r;
    }
}

bool Connection::display_ready() const {
    return x_->display_ready.load();
}

// Stops the thread and waits for it up to join_limit; later calls do nothing. If the thread does
// not end, the process exits with status 0 without running destructors, so cleanup has to do
// whatever must still happen.
void Connection::finish(std::string_view end_line, void (*cleanup)()) {
    if (finished_) {
        return;
    }
    finished_ = true;
    {
        std::lock_guard lock(x_->m);
        x_->stopping = true;
        if (x_->instance) {
            freerdp_abort_connect(x_->instance);
        }
        if (x_->wake) {
            SetEvent(x_->wake);
        }
    }
    x_->cv.notify_all();
    // Releases a thread blocked on its duplicate of the socket, which closing this descriptor
    // alone would not do.
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
    }
    // There is nothing to join when start failed before creating the thread.
    if (!x_->thread.joinable()) {
        return;
    }
    std::unique_lock lock(x_->m);
    // std::thread::join takes no time limit, so the limited wait is on done; the join below then
    // lasts only until run returns.
    const bool ended = x_->cv.wait_for(lock, join_limit, [&] { return x_->done; });
    lock.unlock();
    if (!ended) {
        // The process holds only this session: nothing else is lost.
        fmt::print(stderr, "pelko-gateway: {}\n", end_line);
        std::fflush(stderr);
        if (cleanup) {
            cleanup();
        }
        ::_exit(0);
    }
    x_->thread.join();
}

}  // namespace gateway::rdp::device
