// TXT look-ups on a c-ares channel of their own, driven by the caller's
// executor until the answer or the limit.

#include "devicelink/txt.hpp"

#include <ares.h>
#include <arpa/nameser.h>

#include "dns_channel/channel.hpp"

namespace pelko::link::devicelink {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the query's callback leaves behind.
struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> texts;
};

void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS || abuf == nullptr || alen <= 0) {
        return;
    }
    ares_txt_ext* first = nullptr;
    q->status = ares_parse_txt_reply_ext(abuf, alen, &first);
    if (q->status != ARES_SUCCESS) {
        return;
    }
    // A record longer than 255 bytes comes as several strings; the first of
    // each record is marked.
    for (const ares_txt_ext* t = first; t != nullptr; t = t->next) {
        if (t->record_start != 0 || q->texts.empty()) {
            q->texts.emplace_back();
        }
        q->texts.back().append(reinterpret_cast<const char*>(t->txt), t->length);
    }
    ares_free_data(first);
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, Error>> lookup_txt(
    std::string name, Clock::duration limit, std::string resolv_conf) {
    const auto deadline = Clock::now() + limit;
    dns_channel::init_library();
    ares_options options{};
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS |
                     ARES_OPT_RESOLVCONF;
    options.timeout = static_cast<int>(
        std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    options.tries = 1;
    char dns_only[] = "b";  // never the hosts file
    options.lookups = dns_only;
    // The name is whole: no search domains are tried after it.
    options.flags = ARES_FLAG_NOSEARCH;
    options.resolvconf_path = resolv_conf.data();
    dns_channel::Channel channel;
    if (ares_init_options(channel.place(), &options, mask) != ARES_SUCCESS) {
        co_return std::unexpected(Error::of(Error::Kind::Lookup));
    }
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    name += '.';
    Query q;
    ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_txt, &on_answer, &q);
    co_await dns_channel::drive(channel.get(), &q.done, deadline);
    if (!q.done) {
        // Nothing of the query may reach `q` once it is gone.
        ares_cancel(channel.get());
        co_return std::unexpected(Error::of(Error::Kind::Lookup));
    }
    if (q.status != ARES_SUCCESS || q.texts.empty()) {
        co_return std::unexpected(Error::of(Error::Kind::Lookup));
    }
    co_return std::move(q.texts);
}

}  // namespace pelko::link::devicelink
