// Two pools of threads for command work: the asynchronous workers, where the
// asynchronous commands run as tasks, and the pool for blocking work they hand
// steps to. Idle threads are reused; a new one is started when none is idle, so a
// task that waits never holds up another. Every task runs under the crash hook.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tamsel {

class TaskPool {
public:
    explicit TaskPool(std::string name);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Threads are detached and share the queue, so they may outlive the pool object;
    // they end with the process.
    ~TaskPool() = default;

    void spawn(std::function<void()> task);

private:
    struct Shared {
        std::string name;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
    };
    static void worker(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

struct TaskPools {
    TaskPool async{"tamsel-worker"};
    TaskPool blocking{"tamsel-blocking"};
};

}  // namespace tamsel
