// Two program images in one process, each with its own copy of the client
// layer (an application and a dlopen'ed plug-in), subscribe to one
// controller: both keep receiving, before, while and after the other does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "client_support.h"
#include "fake_controller.h"
#include "test_address.h"
#include "zelto/client.hpp"

namespace {

using zelto::testing::eventually;
using zelto::testing::FakeController;
using zelto::testing::state_json;
namespace zc = zelto::client;

const std::string kAddress = zelto::testing::test_address();

TEST(TwoImages, ApplicationAndPluginEachKeepTheirSubscription) {
    // RTLD_NOW makes an unresolved symbol fail here, with a dlerror text, and not at a later call;
    // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded afterwards.
    void* library = dlopen(ZELTO_STATE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym returns untyped addresses, so nothing checks these casts against the plug-in's real
    // signatures; change both together.
    auto start = reinterpret_cast<void* (*)(const char*)>(dlsym(library, "plugin_start"));
    auto states = reinterpret_cast<long (*)(void*)>(dlsym(library, "plugin_states"));
    auto active = reinterpret_cast<bool (*)(void*)>(dlsym(library, "plugin_active"));
    auto stop = reinterpret_cast<void (*)(void*)>(dlsym(library, "plugin_stop"));
    ASSERT_TRUE(start && states && active && stop);

    FakeController fc(kAddress);
    // Declared outside the block below so that it outlives the subscription whose callable
    // increments it.
    std::atomic<long> mine{0};
    {
        zc::Controller robot(kAddress);
        ASSERT_TRUE(fc.wait_for_hello());
        zc::Subscription subscription = robot.subscribe([&](const zc::State&) { ++mine; });
        // Runs on across the batches, which carry 1 to 50, 51 to 100 and 101 to 150, so no
        // timestamp repeats.
        uint64_t t = 0;
        auto send = [&](int count) {
            for (int i = 0; i < count; ++i) fc.send_state(state_json(++t));
        };
        send(50);
        // The first batch must be counted in full before the plug-in starts, or late states could
        // reach it and spoil its expected 50.
        ASSERT_TRUE(eventually([&] { return mine.load() == 50; }));

        void* plugin = start(kAddress.c_str());
        ASSERT_NE(plugin, nullptr);
        send(50);
        ASSERT_TRUE(eventually([&] { return mine.load() == 100 && states(plugin) == 50; }))
            << "application " << mine.load() << ", plug-in " << states(plugin);
        EXPECT_TRUE(active(plugin));
        EXPECT_TRUE(subscription.active());
        stop(plugin);

        send(50);
        ASSERT_TRUE(eventually([&] { return mine.load() == 150; })) << "application " << mine.load();
        EXPECT_TRUE(subscription.active());
    }
    zelto_cleanup();
    // Unloading comes last because start, states, active and stop point into the library.
    dlclose(library);
}

}  // namespace
