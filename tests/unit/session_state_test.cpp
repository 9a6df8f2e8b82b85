// The session a refresh before a launch may store: only over the login it refreshed.
#include "commands/session/state.hpp"

#include <gtest/gtest.h>

using namespace tamsel;

TEST(SessionState, RefreshIsStoredOnlyWhileTheCredentialsItUsedAreStillStored) {
    const Credentials aria{"aria", "correct horse"};
    AppState state;
    state.set_session({aria, "old", "Portrait:UploadUrl=x"});
    EXPECT_TRUE(state.set_refreshed_session(aria, "new", std::nullopt));
    SessionState s = state.session();
    EXPECT_EQ(s.credentials, aria);
    EXPECT_EQ(s.session_id, "new");
    EXPECT_EQ(s.launch_arguments, std::nullopt);

    // A logout while the refresh was out stays a logout.
    state.set_session({});
    EXPECT_FALSE(state.set_refreshed_session(aria, "late", "a"));
    s = state.session();
    EXPECT_FALSE(s.credentials || s.session_id || s.launch_arguments);

    // Another login meanwhile keeps its own session; so does a changed password.
    for (const Credentials& other : {Credentials{"tester", "tamsel"}, Credentials{"aria", "new password"}}) {
        state.set_session({other, "theirs", std::nullopt});
        EXPECT_FALSE(state.set_refreshed_session(aria, "late", "a"));
        EXPECT_EQ(state.session().session_id, "theirs");
        EXPECT_EQ(state.session().credentials, other);
    }
}
