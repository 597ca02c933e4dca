// OpenEXR compresses the blocks of an image on the renderer's threads while
// one of these lives, instead of one block after another on the writing
// thread (the file's bytes are the same either way).
#pragma once

namespace zelray {

class Scheduler;

class ExrThreads {
public:
    // Does nothing when the scheduler has no worker besides the caller.
    explicit ExrThreads(Scheduler &scheduler);
    ~ExrThreads();
    ExrThreads(const ExrThreads &) = delete;
    ExrThreads &operator=(const ExrThreads &) = delete;

private:
    bool installed_ = false;
};

}  // namespace zelray
