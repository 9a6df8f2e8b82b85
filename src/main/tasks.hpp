// Two pools of threads for command work: the asynchronous workers, where the
// asynchronous commands run as tasks, and the pool for blocking work they hand
// steps to. Idle threads are reused; a new one is started when none is idle, so a
// task that waits never holds up another. Every task runs under the crash hook.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tamsel {

class TaskPool {
public:
    explicit TaskPool(std::string name);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Threads are detached: they end with the process.
    ~TaskPool() = default;

    void spawn(std::function<void()> task);

private:
    void worker();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
};

struct TaskPools {
    TaskPool async{"tamsel-worker"};
    TaskPool blocking{"tamsel-blocking"};
};

}  // namespace tamsel
