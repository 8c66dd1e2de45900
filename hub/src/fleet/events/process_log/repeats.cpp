#include "fleet/events/process_log/repeats.hpp"

namespace hub::fleet::events::process_log::repeats {

bool Book::note(const Kind& kind, Instant now) {
    auto [at, fresh] = runs_.try_emplace(kind, Run{now, now, 0, 0});
    Run& run = at->second;
    run.last_failure = now;
    ++run.total;
    if (!fresh) {
        ++run.since_line;
    }
    return fresh;
}

std::vector<Due> Book::due(Instant now) {
    std::vector<Due> out;
    for (auto it = runs_.begin(); it != runs_.end();) {
        Run& run = it->second;
        if (now - run.last_failure >= kEvery) {
            // A lone failure's first line said all there was.
            if (run.total > 1) {
                out.push_back({it->first, run.total, true});
            }
            it = runs_.erase(it);
            continue;
        }
        if (run.since_line > 0 && now - run.last_line >= kEvery) {
            out.push_back({it->first, run.since_line, false});
            run.since_line = 0;
            run.last_line = now;
        }
        ++it;
    }
    return out;
}

namespace {

// Writes a line of up to five fields: the log takes a fixed list.
void write_fields(const Kind& kind, const std::vector<Field>& f) {
    const Level l = kind.level;
    const std::string_view t = kind.target;
    const std::string_view m = kind.message;
    switch (f.size()) {
        case 0:
            log(l, t, m);
            break;
        case 1:
            log(l, t, m, {f[0]});
            break;
        case 2:
            log(l, t, m, {f[0], f[1]});
            break;
        case 3:
            log(l, t, m, {f[0], f[1], f[2]});
            break;
        case 4:
            log(l, t, m, {f[0], f[1], f[2], f[3]});
            break;
        default:
            log(l, t, m, {f[0], f[1], f[2], f[3], f[4]});
            break;
    }
}

// The kind's line; a later one adds "repeated" (the failures since the line
// before), the last "failed" (those of the whole run) and "ended".
void write(const Kind& kind, const std::optional<Due>& due) {
    std::vector<Field> fields;
    for (std::size_t i = 0; i < kind.fields.size() && i < 3; ++i) {
        fields.emplace_back(kind.fields[i].first, kind.fields[i].second);
    }
    if (due && due->ended) {
        fields.emplace_back("failed", due->count);
        fields.emplace_back("ended", true);
    } else if (due) {
        fields.emplace_back("repeated", due->count);
    }
    write_fields(kind, fields);
}

// The process's book and the thread that writes its later lines; the
// thread ends when no run is open and is joined at exit.
class Repeats {
  public:
    ~Repeats() {
        std::thread last;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            last = std::move(thread_);
        }
        wake_.notify_all();
        if (last.joinable()) {
            last.join();
        }
    }

    void failed(Kind kind) {
        bool first = false;
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                return;
            }
            first = book_.note(kind, std::chrono::steady_clock::now());
            if (!running_) {
                running_ = true;
                if (thread_.joinable()) {
                    thread_.join();  // the last one has ended already
                }
                thread_ = std::thread([this] { loop(); });
            }
        }
        if (first) {
            write(kind, std::nullopt);
        }
    }

  private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait_for(lock, kEvery, [this] { return stopping_; });
            std::vector<Due> lines = book_.due(std::chrono::steady_clock::now());
            const bool done = book_.empty() || stopping_;
            if (done) {
                running_ = false;
            }
            lock.unlock();
            for (const Due& d : lines) {
                write(d.kind, d);
            }
            if (done) {
                return;
            }
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    Book book_;
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
};

Repeats& process() {
    static Repeats repeats;
    return repeats;
}

}  // namespace

void failed(Kind kind) {
    if (!enabled(kind.level, kind.target)) {
        return;
    }
    process().failed(std::move(kind));
}

}  // namespace hub::fleet::events::process_log::repeats
