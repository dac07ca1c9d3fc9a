// A thread of a test program that runs the tasks given to it in turn, so
// that a lock it takes stays with it for the tasks that follow; and the
// watch on a task's answer.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace skfclient {

class Worker {
public:
    Worker() : thread_([this] { Run(); }) {}
    // Left running at the program's end: a task may wait for ever.
    ~Worker() { thread_.detach(); }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    std::shared_future<std::string> Post(std::function<std::string()> task)
    {
        auto job = std::make_shared<std::packaged_task<std::string()>>(std::move(task));
        std::shared_future<std::string> answer = job->get_future().share();
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back([job] { (*job)(); });
        changed_.notify_all();
        return answer;
    }
    pid_t Tid()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return tid_ != 0; });
        return tid_;
    }

private:
    void Run()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tid_ = pid_t(syscall(SYS_gettid));
            changed_.notify_all();
        }
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    pid_t tid_ = 0;
    std::thread thread_;
};

// The answer of a task, or that it had none within the watch.
inline std::string AnswerWithin(const std::shared_future<std::string> &answer, const char *who,
                                std::chrono::milliseconds watch)
{
    if (answer.wait_for(watch) != std::future_status::ready)
        return std::string(who) + " unanswered after " + std::to_string(watch.count()) + " ms";
    return answer.get();
}

} // namespace skfclient
