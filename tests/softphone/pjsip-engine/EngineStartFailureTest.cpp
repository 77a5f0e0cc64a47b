// The engine object in a process of its own: when the resolution of SIP
// targets cannot be installed on pjsua's endpoint, the start-up fails rather
// than running with pjsip's stock lookup. Another endpoint of the process
// holds the resolver here; pjsip cannot take that endpoint down again while
// pjsua has used its static modules, so nothing else runs in this process.

#include "W4PJSIPEngine.h"
#include "W4SuaResolver.h"
#include "W4Singleton.h"

#include <gtest/gtest.h>
#include <nss.h>

#include <cstdio>
#include <cstdlib>

TEST(PJSIPEngineStart, FailsWhenTheResolverCannotBeInstalled) {
    W4::Engine::Callbacks callbacks;
    callbacks.onNetworkChanged = [] {};
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(callbacks);
    ASSERT_EQ(PJ_SUCCESS, pj_init());
    static pj_caching_pool pools;
    pj_caching_pool_init(&pools, nullptr, 0);
    pjsip_endpoint* other = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create(&pools.factory, "other", &other));
    ASSERT_EQ(PJ_SUCCESS, W4::SuaResolver::install(other));

    engine->initialize(W4::VariantMap());
    EXPECT_FALSE(engine->isValid());
    EXPECT_EQ("not created and not initialized", engine->phoneState());
    EXPECT_FALSE(NSS_IsInitialized());
    engine->destroy();
    // The other endpoint, whose resolver thread is still running, cannot be
    // taken down (see above): the process ends here with the test's verdict.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}
