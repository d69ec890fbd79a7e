#include "app_state.h"

#include <gtest/gtest.h>

// Every unit test starts with a fresh process state.
class FreshAppState : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!app)
            app = new ApplicationState;
        thread_num = -1;
    }
};

static auto *const fresh_env = ::testing::AddGlobalTestEnvironment(new FreshAppState);

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
