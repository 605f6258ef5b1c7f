#pragma once
// Holds one periodic job of any type with a `setup()`; a list of these is the set of jobs that
// run. Destroying the holder destroys the job and with it the job's timer.
//
//     std::vector<Schedule> schedules;
//     schedules.emplace_back(LoginRetry(app));
//     for (auto& s : schedules) s.setup();
#include <memory>
#include <type_traits>
#include <utility>

namespace bw::bm {

class Schedule {
public:
    struct base_ {
        virtual ~base_() = default;
        virtual void setup() = 0;
    };

    template <typename T>
    struct impl_ final : base_ {
        explicit impl_(T&& j) : job(std::move(j)) {}
        void setup() override { job.setup(); }
        T job;
    };

    template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Schedule> && !std::is_lvalue_reference_v<T>) explicit Schedule(T&& job)
            : holder_(std::make_unique<impl_<std::decay_t<T>>>(std::move(job))) {}
    Schedule(Schedule&&) noexcept = default;
    Schedule& operator=(Schedule&&) noexcept = default;
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    void setup() { holder_->setup(); }

private:
    std::unique_ptr<base_> holder_;
};

}  // namespace bw::bm
