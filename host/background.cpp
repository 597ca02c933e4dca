/*
 * Counts the tasks started through in_background under one mutex, so that the exit handler,
 * registered on the first call, can block until the count is back at zero.
 */
#include "host/background.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace zelray {

namespace {

std::mutex running_lock;
std::condition_variable running_done;
int running = 0;

// Registered after every library's static objects were made, so it runs
// before they are torn down.
extern "C" void wait_for_background()
{
    std::unique_lock<std::mutex> lock(running_lock);
    running_done.wait(lock, [] { return running == 0; });
}

}  // namespace

std::future<void> in_background(std::function<void()> fn)
{
    static const bool registered = std::atexit(wait_for_background) == 0;
    if (!registered)
        return {};
    {
        std::lock_guard<std::mutex> lock(running_lock);
        // Counted before the thread exists, so an exit in between still waits for it.
        ++running;
    }
    const auto finished = [] {
        std::lock_guard<std::mutex> lock(running_lock);
        if (--running == 0)
            running_done.notify_all();
    };
    try {
        return std::async(std::launch::async, [fn = std::move(fn), finished] {
            // The destructor lowers the count even when fn throws; the future keeps the exception.
            struct Done {
                decltype(finished) f;
                ~Done() { f(); }
            } done{finished};
            fn();
        });
    } catch (const std::system_error &) {
        finished();
        return {};
    }
}

}  // namespace zelray
