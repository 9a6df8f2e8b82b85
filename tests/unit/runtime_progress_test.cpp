#include "commands/runtime/runtime_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/recording_app.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tamsel::runtime;

TEST(RuntimeProgress, PayloadKeysComeInThePagesOrder) {
    tamsel::testing::RecordingEvents events;
    emit_runtime_progress(events, "unpacking", 5, 5, 0);
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].first, "runtime-progress");
    EXPECT_EQ(events.events()[0].second.dump(),
              R"({"stage":"unpacking","bytes":5,"total":5,"bytes_per_sec":0})");
}

TEST(RuntimeProgress, AverageSpeedSinceTheStartWithAMillisecondFloor) {
    EXPECT_EQ(average_speed(1'000'000, 500ms), 2'000'000u);
    EXPECT_EQ(average_speed(1'000'000, 200us), 1'000'000'000u);
    EXPECT_EQ(average_speed(0, 0ns), 0u);
    EXPECT_EQ(average_speed(1000, 3s), 333u); // cut toward zero
    EXPECT_EQ(average_speed(std::numeric_limits<std::uint64_t>::max(), 1ms),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(RuntimeProgress, MeterSendsTheFirstChunkAndThenAtMostOneEventPer150Milliseconds) {
    tamsel::testing::RecordingEvents events;
    std::chrono::steady_clock::time_point now{};
    DownloadMeter meter(events, 10'000, [&] { return now; });
    struct Step {
        std::chrono::nanoseconds advance;
        std::uint64_t added;
        bool event;
    };
    const Step steps[] = {
        {1ms, 100, true},           // the first counted chunk, well within 150 ms of the start
        {100ms, 100, false},        // 100 ms after it
        {49'999'999ns, 100, false}, // 1 ns short of 150 ms
        {1ns, 100, true},           // exactly 150 ms
        {500ms, 600, true},
    };
    std::uint64_t counted = 0;
    std::size_t expected_events = 0;
    for (const Step& s : steps) {
        now += s.advance;
        counted += s.added;
        meter.count(s.added);
        if (s.event)
            ++expected_events;
        ASSERT_EQ(events.events().size(), expected_events) << counted;
        const auto payload = events.events().back().second;
        if (s.event) {
            EXPECT_EQ(payload["stage"], "downloading");
            EXPECT_EQ(payload["bytes"], counted);
            EXPECT_EQ(payload["total"], 10'000u);
        }
    }
    // 1000 bytes after 0.651 s.
    EXPECT_EQ(events.events().back().second["bytes_per_sec"], 1536u);
    EXPECT_EQ(meter.counted(), 1000u);
}

} // namespace
