// A fake controller and one open connection to it, closed after each test.
#ifndef ZELTO_TESTS_CONNECTED_TEST_H
#define ZELTO_TESTS_CONNECTED_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fake_controller.h"
#include "test_address.h"
#include "zelto_api.h"

namespace zelto::testing {

class ConnectedTest : public ::testing::Test {
protected:
    explicit ConnectedTest(std::string address = test_address()) : fc_(std::move(address)) {}

    void SetUp() override {
        handle_ = zelto_init(fc_.address().c_str());
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(fc_.wait_for_connections(1));
    }
    void TearDown() override { zelto_cleanup(); }

    FakeController fc_;
    zelto_handle_t* handle_ = nullptr;
};

}  // namespace zelto::testing

#endif
