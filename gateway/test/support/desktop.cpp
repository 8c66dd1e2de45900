/*
 * Runs real X desktops for the tests and draws a client's picture, so that the two can be compared
 * as plain RGB bytes. The constructor of Xvnc starts the server, learns its display through
 * start_x and sets the port once a connection succeeds; X clients are then launched on that
 * display. A screenshot is a dump fetched by run and unpacked by read_xwd. Canvas::apply must get
 * the instructions in order of arrival, because fills and images are spread over several and it
 * keeps state between them. Forked processes lead their own groups, so that kill also reaches
 * their children.
 */
#include "support/desktop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base64.hpp"
#include "support/listener.hpp"

namespace gateway::testing {

namespace {

using namespace std::chrono_literals;

// Makes a real connection over loopback and drops it at once, so true means that something is
// listening there. The server sees a short-lived client each time this succeeds.
bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Reads four bytes, highest first: 0, 0, 0, 100 gives 100. The casts matter where char is signed,
// as a byte of 0x80 or more would otherwise set all the bits above it. The caller makes sure that
// at + 3 is inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(s[at])} << 24 |
           std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16 |
           std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8 |
           static_cast<unsigned char>(s[at + 3]);
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

// Starts an X server that names its display on descriptor 3; the
// display's number, or -1.
pid_t Xvnc::start_x(std::vector<std::string> args, std::string& display) {
    int fds[2];
    // Both ends close on exec. The copy that dup2 puts on descriptor 3 does not inherit that flag,
    // so it stays open for the server to write its display number to.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], 3);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execvp wants writable pointers and a null at the end. They point into args, which is
        // this function's own copy and lives until the exec.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The number can arrive in pieces, so only the newline shows that it is complete: "1" may be
    // the start of "12". Polling for 100 ms at a time lets the deadline be checked even if nothing
    // is written.
    while (std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 100) > 0) {
            char c[16];
            const ssize_t n = ::read(fds[0], c, sizeof c);
            // A read of 0 means that no write end is open any more: the server ended without
            // naming a display. This works because the parent closed its own write end first.
            if (n <= 0) {
                break;
            }
            number.append(c, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    // Without a complete number the server is of no use: its group is killed and the child reaped,
    // and `display` is left as it was.
    if (number.find('\n') == std::string::npos) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    display = ":" + number.substr(0, number.find('\n'));
    return pid;
}

Xvnc::Xvnc(std::uint32_t width, std::uint32_t height, const std::string& password, Server server) {
    // mkdtemp writes the final name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/pelko-xvnc-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> args;
    if (server == Server::X11vncOnXvfb) {
        args = {"Xvfb", "-displayfd", "3", "-screen", "0", geometry + "x24", "-nolisten", "tcp"};
    } else {
        args = {"Xvnc", "-displayfd", "3",         "-geometry", geometry,       "-depth",
                "24",   "-localhost", "-nolisten", "tcp",       "-AlwaysShared"};
        if (password.empty()) {
            args.insert(args.end(), {"-SecurityTypes", "None"});
        } else {
            // vncpasswd reads the password from its input and writes the server's form of it to
            // the file. Quoting keeps the shell from acting on characters in the password.
            const std::string file = folder_ + "/passwd";
            const std::string cmd =
                "printf '%s\\n' " + quoted(password) + " | vncpasswd -f > " + file;
            if (std::system(cmd.c_str()) != 0) {
                return;
            }
            args.insert(args.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", file});
        }
    }
    // The port is chosen before the server binds it, and another process may take it in between.
    // Each attempt therefore uses a new port, and port_ is set only once one of them answers.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const std::uint16_t port = closed_port();
        std::vector<std::string> all = args;
        // Only Xvnc serves VNC itself. Xvfb is a plain X server, and the port goes to x11vnc
        // instead.
        if (server == Server::Xvnc) {
            all.insert(all.end(), {"-rfbport", std::to_string(port)});
        }
        // Returns only when the display has been named, which x11vnc needs on its command line.
        pid_ = start_x(all, display_);
        if (pid_ < 0) {
            continue;
        }
        if (server == Server::X11vncOnXvfb) {
            x11vnc_ = ::fork();
            if (x11vnc_ == 0) {
                ::setpgid(0, 0);
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                const std::string p = std::to_string(port);
                // Loopback by its address: -localhost has the name looked up,
                // and without ::1 in /etc/hosts the resolver asks the
                // network's name server for it.
                ::execlp("x11vnc", "x11vnc", "-display", display_.c_str(), "-rfbport", p.c_str(),
                         "-listen", "127.0.0.1", "-allow", "127.0.0.1", "-noipv6", "-nolookup",
                         "-nopw", "-shared", "-forever", "-nocursor", "-quiet", nullptr);
                ::_exit(127);
            }
        }
        // A named display does not mean that the VNC port is open yet, so it is tried until it
        // accepts a connection.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && !port_open(port)) {
            std::this_thread::sleep_for(20ms);
        }
        if (port_open(port)) {
            port_ = port;
        } else {
            // Ends what this attempt started, so the next one begins without leftover processes.
            kill();
        }
    }
}

// Ends the clients first, then x11vnc, then the X server they all use. The stored process numbers
// are cleared on the way, so a second call, such as the destructor's after a test has called this,
// finds nothing to do.
void Xvnc::kill() {
    for (pid_t c : clients_) {
        ::kill(-c, SIGKILL);
        ::waitpid(c, nullptr, 0);
    }
    clients_.clear();
    // The test for a positive number matters because the sign is turned below: -1 would become
    // process 1, and 0 would mean the caller's own group.
    if (x11vnc_ > 0) {
        ::kill(-x11vnc_, SIGKILL);
        ::waitpid(x11vnc_, nullptr, 0);
        x11vnc_ = -1;
    }
    if (pid_ > 0) {
        // A server that has not ended after ten seconds is killed.
        ::kill(-pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + 10s;
        // With WNOHANG the result is 0 while the server still runs; anything else means that it
        // has been reaped or is no longer a child.
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
    }
}

Xvnc::~Xvnc() {
    kill();
    // The folder can hold the password file, so it goes only after the server has ended.
    std::filesystem::remove_all(folder_);
}

// Waits for the command and returns its exit status with its output and errors together; the
// status is -1 if it could not be started or ended by a signal. The display is set for this one
// command, so several desktops can be used from one test process.
std::pair<int, std::string> Xvnc::run(const std::string& command) const {
    // A client the server does not answer gives up after a minute.
    const std::string full = "DISPLAY=" + display_ + " timeout -k 5 60 " + command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr) {
        return {-1, {}};
    }
    std::string out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
        // Appended by length, because a screen dump contains zero bytes.
        out.append(buffer, n);
    }
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Returns at once, without waiting for the client to appear or finish. The shell and what it
// starts share one group, which kill ends later through the number kept here.
void Xvnc::start(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        ::_exit(127);
    }
    clients_.push_back(pid);
}

std::optional<RgbImage> Xvnc::screenshot() const {
    auto [status, xwd] = run("xwd -root -silent");
    if (status != 0) {
        return std::nullopt;
    }
    return read_xwd(xwd);
}

std::optional<RgbImage> read_xwd(const std::string& xwd) {
    // The last header field read below ends at byte 80, so this covers all of them.
    if (xwd.size() < 100) {
        return std::nullopt;
    }
    const std::uint32_t header = be32(xwd, 0);
    const std::uint32_t width = be32(xwd, 16);
    const std::uint32_t height = be32(xwd, 20);
    const std::uint32_t byte_order = be32(xwd, 28);
    const std::uint32_t bpp = be32(xwd, 44);
    const std::uint32_t line = be32(xwd, 48);
    const std::uint32_t ncolors = be32(xwd, 76);
    // The pixels follow the header and a colour table of 12 bytes an entry: a header of 107 bytes
    // and 256 colours put them at 3179.
    const std::size_t data = header + std::size_t{ncolors} * 12;
    // The size is worked out in size_t, as line times height could overflow 32 bits.
    if (bpp != 32 || xwd.size() < data + std::size_t{line} * height) {
        return std::nullopt;
    }
    RgbImage out{width, height, {}};
    out.rgb.reserve(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + data +
                            std::size_t{y} * line + std::size_t{x} * 4;
            // Rows are found by the dump's own line length, which may include padding after the
            // last pixel. A byte order of 0 means lowest byte first: 0x60, 0x40, 0x20, 0 gives
            // 0x204060, which is stored as 0x20, 0x40, 0x60. The colour masks in the header are
            // not read; red is taken from bits 16 to 23.
            std::uint32_t v = byte_order == 0
                                  ? (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[1]} << 8 | p[0])
                                  : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | p[3]);
            out.rgb.insert(out.rgb.end(),
                           {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                            static_cast<std::uint8_t>(v)});
        }
    }
    return out;
}

std::optional<RgbImage> decode_image(const std::string& mimetype, const std::string& bytes) {
    RgbImage out;
    if (mimetype == "image/png") {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
            return std::nullopt;
        }
        // The format must be set before the size is computed, since PNG_IMAGE_SIZE depends on it.
        // libpng converts other kinds of PNG to these three bytes a pixel.
        image.format = PNG_FORMAT_RGB;
        out.width = image.width;
        out.height = image.height;
        out.rgb.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
            png_image_free(&image);
            return std::nullopt;
        }
        return out;
    }
    if (mimetype == "image/jpeg") {
        tjhandle h = tjInitDecompress();
        int w = 0, hh = 0, sub = 0, colour = 0;
        if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), &w, &hh, &sub, &colour) != 0) {
            tjDestroy(h);
            return std::nullopt;
        }
        out.width = static_cast<std::uint32_t>(w);
        out.height = static_cast<std::uint32_t>(hh);
        out.rgb.resize(std::size_t(w) * hh * 3);
        // A pitch of 0 means rows without padding, w * 3 bytes each, which is what the buffer was
        // sized for.
        const int rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), out.rgb.data(), w, 0, hh, TJPF_RGB, 0);
        tjDestroy(h);
        if (rc != 0) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

// Returns false for drawing that does not fit or cannot be decoded. A missing argument or one that
// does not start with a number throws instead.
bool Canvas::apply(const guac_protocol::Instruction& in) {
    const auto& a = in.args;
    auto num = [&](std::size_t i) { return std::stoull(a.at(i)); };
    auto at = [&](std::uint64_t x, std::uint64_t y) {
        return image_.rgb.data() + (y * image_.width + x) * 3;
    };
    // Drawing outside the canvas (or before its size came) is malformed,
    // not a write past its pixels.
    auto fits = [&](std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
        // Subtracting avoids a sum that could wrap round for huge values. The position is checked
        // first, so the difference cannot go below zero: on a width of 640, x = 600 leaves room
        // for 40.
        return x <= image_.width && w <= image_.width - x && y <= image_.height &&
               h <= image_.height - y;
    };
    if (in.opcode == "size") {
        image_.width = static_cast<std::uint32_t>(num(1));
        image_.height = static_cast<std::uint32_t>(num(2));
        // Every `size` clears the picture to black, so nothing drawn before it remains.
        image_.rgb.assign(std::size_t{image_.width} * image_.height * 3, 0);
        ++sizes_;
    } else if (in.opcode == "copy") {
        const auto sx = num(1), sy = num(2), w = num(3), h = num(4), dx = num(7), dy = num(8);
        if (!fits(sx, sy, w, h) || !fits(dx, dy, w, h)) {
            return false;
        }
        // The whole block is saved before any of it is written, because source and target may
        // overlap. Moving rows 0 to 9 down by one directly would overwrite row 1 before it was
        // read.
        std::vector<std::uint8_t> block;
        for (std::uint64_t y = 0; y < h; ++y) {
            block.insert(block.end(), at(sx, sy + y), at(sx, sy + y) + w * 3);
        }
        for (std::uint64_t y = 0; y < h; ++y) {
            std::memcpy(at(dx, dy + y), block.data() + y * w * 3, w * 3);
        }
        ++copies_;
    } else if (in.opcode == "rect") {
        // Only remembered here; the `cfill` that follows paints it.
        rect_ = in;
    } else if (in.opcode == "cfill") {
        if (!rect_) {
            return false;
        }
        const auto x = std::stoull(rect_->args[1]), y = std::stoull(rect_->args[2]);
        const auto w = std::stoull(rect_->args[3]), h = std::stoull(rect_->args[4]);
        if (!fits(x, y, w, h)) {
            return false;
        }
        for (std::uint64_t j = 0; j < h; ++j) {
            for (std::uint64_t i = 0; i < w; ++i) {
                auto* p = at(x + i, y + j);
                p[0] = static_cast<std::uint8_t>(num(2));
                p[1] = static_cast<std::uint8_t>(num(3));
                p[2] = static_cast<std::uint8_t>(num(4));
            }
        }
        // A rectangle serves one fill, so another `cfill` without a new `rect` is malformed.
        rect_.reset();
    } else if (in.opcode == "img") {
        // The type and position come with `img`, the content in blobs, and the drawing happens at
        // `end`. The stream number is not looked at, so one image must be finished before the next
        // begins.
        mimetype_ = a.at(3);
        img_x_ = num(4);
        img_y_ = num(5);
        blob_.clear();
    } else if (in.opcode == "blob") {
        if (!gateway::base64::decode_into(a.at(1), blob_)) {
            return false;
        }
    } else if (in.opcode == "end") {
        auto decoded = decode_image(mimetype_, blob_);
        if (!decoded || !fits(img_x_, img_y_, decoded->width, decoded->height)) {
            return false;
        }
        // Copied row by row, since a row of the canvas can be longer than one of the image.
        for (std::uint32_t y = 0; y < decoded->height; ++y) {
            std::memcpy(at(img_x_, img_y_ + y),
                        decoded->rgb.data() + std::size_t{y} * decoded->width * 3,
                        std::size_t{decoded->width} * 3);
        }
    }
    // Instructions that draw nothing, such as `sync` or `ack`, are accepted, so a caller can pass
    // on all that it receives.
    return true;
}

}  // namespace gateway::testing
