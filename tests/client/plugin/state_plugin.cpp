// A plug-in, loaded with dlopen by two_images_test: its own program image,
// with its own copy of the C++ client layer, subscribing to the same
// controller as the application that loads it.
#include <atomic>
#include <memory>

#include "zelto/client.hpp"

namespace {

struct Plugin {
    explicit Plugin(const char* address) : robot(address) {}
    zelto::client::Controller robot;
    std::atomic<long> states{0};
    zelto::client::Subscription subscription;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* plugin_start(const char* address) {
    try {
        auto plugin = std::make_unique<Plugin>(address);
        Plugin* raw = plugin.get();
        raw->subscription = raw->robot.subscribe([raw](const zelto::client::State&) { ++raw->states; });
        return plugin.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) long plugin_states(void* plugin) {
    return static_cast<Plugin*>(plugin)->states.load();
}

extern "C" __attribute__((visibility("default"))) bool plugin_active(void* plugin) {
    return static_cast<Plugin*>(plugin)->subscription.active();
}

extern "C" __attribute__((visibility("default"))) void plugin_stop(void* plugin) {
    delete static_cast<Plugin*>(plugin);
}
