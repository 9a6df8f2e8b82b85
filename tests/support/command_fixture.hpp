// Commands as the page calls them: a private home, the one AppState, recording
// stand-ins for the window layer, and a dispatcher whose answers can be awaited.
#pragma once

#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

namespace tamsel::testing {

struct CommandFixture {
    TempHome home;
    AppState state;
    RecordingApp app;
    TaskPools pools;
    Dispatcher dispatcher{state, app.handle(), pools};

    Reply call(std::string name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
        auto c = make_call(std::move(name), std::move(args));
        EXPECT_TRUE(dispatcher.invoke_handler(std::move(c.call)));
        return c.reply.get();
    }
};

}  // namespace tamsel::testing
