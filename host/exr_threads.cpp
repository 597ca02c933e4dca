#include "host/exr_threads.h"

#include <IlmThreadPool.h>

#include "host/scheduler.h"

namespace zelray {

namespace {

void run_task(IlmThread::Task *task)
{
    IlmThread::TaskGroup *group = task->group();
    task->execute();
    delete task;
    // Last: the writer waiting on the group may go on and free it.
    if (group)
        group->finishOneTask();
}

// The writing thread only waits on its blocks, so every block goes to a
// worker. A writer keeps two blocks' buffers per thread it is told of: told
// of half the workers (and one), it keeps them all busy with half the
// memory (as fast on fifteen threads, 3 MB less for a 640x360 frame).
class OnScheduler : public IlmThread::ThreadPoolProvider {
public:
    explicit OnScheduler(Scheduler &s) : scheduler_(s) {}
    int numThreads() const override { return (scheduler_.threads() + 1) / 2; }
    void setNumThreads(int) override {}
    void addTask(IlmThread::Task *task) override
    {
        scheduler_.start([task] { run_task(task); });
    }
    void finish() override { scheduler_.wait_started(); }

private:
    Scheduler &scheduler_;
};

// What the pool goes back to: each block on the thread that asks for it.
class OnCaller : public IlmThread::ThreadPoolProvider {
public:
    int numThreads() const override { return 0; }
    void setNumThreads(int) override {}
    void addTask(IlmThread::Task *task) override { run_task(task); }
    void finish() override {}
};

}  // namespace

ExrThreads::ExrThreads(Scheduler &scheduler)
{
    if (!scheduler.can_start())
        return;
    IlmThread::ThreadPool::globalThreadPool().setThreadProvider(new OnScheduler(scheduler));
    installed_ = true;
}

ExrThreads::~ExrThreads()
{
    if (installed_)
        IlmThread::ThreadPool::globalThreadPool().setThreadProvider(new OnCaller);
}

}  // namespace zelray
