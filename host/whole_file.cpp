#include "host/whole_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace zel {

namespace {

// Temporary files in flight, for the signal handler: it may only read plain
// memory and call unlink, so the names live in fixed buffers.
struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
    char path[4096];
};
Slot slots[16];

extern "C" void remove_partials_and_stop(int sig)
{
    for (Slot &s : slots)
        if (s.state.load() == 2)
            ::unlink(s.path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
                continue;  // someone else handles it, or it was ignored on purpose
            struct sigaction sa {};
            sa.sa_handler = remove_partials_and_stop;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
        // Past a file-size limit a write should fail with its reason, not
        // end the process with a core dump and a stray temporary file.
        struct sigaction old {};
        if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::signal(SIGXFSZ, SIG_IGN);
    });
}

// Holds a slot for the life of one write; a name too long for a slot is
// simply not cleaned up on a signal (it can never be a final name anyway).
class Armed {
public:
    explicit Armed(const std::string &path)
    {
        if (path.size() >= sizeof(Slot::path))
            return;
        for (int i = 0; i < int(std::size(slots)); ++i) {
            int free_state = 0;
            if (slots[i].state.compare_exchange_strong(free_state, 1)) {
                std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
                slots[i].state.store(2);
                slot_ = i;
                return;
            }
        }
    }
    ~Armed()
    {
        if (slot_ >= 0)
            slots[slot_].state.store(0);
    }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;

private:
    int slot_ = -1;
};

// Errors that say why a write failed better than a library's own words.
bool telling(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case EROFS:
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP: return true;
    default: return false;
    }
}

// The writer's message with the temporary name shown as the final one, and
// the system's reason added when the writer left it out.
std::string reason(std::string message, int err, const std::string &temp, const std::string &path)
{
    for (std::size_t at; (at = message.find(temp)) != std::string::npos;)
        message.replace(at, temp.size(), path);
    const std::string lead = "cannot write '" + path + "': ";
    if (message.compare(0, lead.size(), lead) == 0)
        message.erase(0, lead.size());
    else if (message + ": " == lead)
        message.clear();
    if (telling(err)) {
        const std::string why = std::strerror(err);
        if (message.find(why) == std::string::npos)
            message += message.empty() ? why : " (" + why + ")";
    }
    return message;
}

[[noreturn]] void fail(const std::string &path, const std::string &temp, const std::string &why)
{
    ::unlink(temp.c_str());
    throw WriteError("cannot write '" + path + "': " + why);
}

}  // namespace

std::string partial_name(const std::string &path) { return path + "." + std::to_string(::getpid()) + ".partial"; }

void write_whole_file(const std::string &path, const std::function<void(const std::string &temp)> &write)
{
    install_handlers();
    const std::string temp = partial_name(path);
    Armed armed(temp);
    errno = 0;
    try {
        write(temp);
    } catch (const std::exception &e) {
        const int err = errno;
        fail(path, temp, reason(e.what(), err, temp, path));
    }
    // On the disk before it takes the final name: a crash or a full disk
    // found only at this point must not leave a short file there.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path, temp, std::strerror(errno));
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail(path, temp, std::strerror(err));
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        fail(path, temp, std::strerror(errno));
}

void check_writable_folder(const std::string &folder)
{
    const std::string dir = folder.empty() ? "." : folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw WriteError("cannot write in '" + dir + "': " + ec.message());
    const std::string probe = dir + "/.zel-write-check." + std::to_string(::getpid()) + ".partial";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw WriteError("cannot write in '" + dir + "': " + std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

}  // namespace zel
