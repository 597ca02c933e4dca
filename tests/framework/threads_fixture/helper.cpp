// Not built: what the no_threads check must refuse.
#include <mutex>
#include <thread>

void start()
{
    std::thread([] {}).join();
}
