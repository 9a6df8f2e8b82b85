/*
 * Runs each spawned task on a detached thread that loops over a shared queue. spawn queues the
 * task and starts a new thread when queued tasks outnumber idle threads; otherwise it wakes one
 * idle thread. Workers hold the Shared block by shared_ptr, so the queue stays alive as long as
 * any worker does.
 */
#include "app/tasks.hpp"

#include <pthread.h>

#include <thread>

#include "app/panic.hpp"

namespace tamsel {

TaskPool::TaskPool(std::string name) : shared_(std::make_shared<Shared>()) { shared_->name = std::move(name); }

void TaskPool::spawn(std::function<void()> task) {
    bool start_thread = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(std::move(task));
        // With one idle thread and the queue now at one task, 1 < 1 is false, so no thread starts
        // and the idle one is woken instead.
        start_thread = shared_->idle < shared_->queue.size();
    }
    if (start_thread) {
        std::thread(&TaskPool::worker, shared_).detach();
    } else {
        shared_->ready.notify_one();
    }
}

void TaskPool::worker(std::shared_ptr<Shared> shared) {
    // Linux thread names take at most 15 characters plus the NUL, hence the cut; "tamsel-blocking"
    // is exactly 15.
    pthread_setname_np(pthread_self(), shared->name.substr(0, 15).c_str());
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->queue.empty()) {
            ++shared->idle;
            shared->ready.wait(lock, [&] { return !shared->queue.empty(); });
            --shared->idle;
        }
        auto task = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        run_guarded(task);
        // The task, and whatever it captured, is destroyed here, outside the lock and before the
        // next task is taken.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace tamsel
