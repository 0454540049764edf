// A fake controller and one open connection to it, closed after each test.
#ifndef ZELTO_TESTS_CONNECTED_TEST_H
#define ZELTO_TESTS_CONNECTED_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

    // The lines the controller got, once a marker sent now has arrived:
    // whatever the calls before it sent on this connection arrived first, so
    // a request sent by mistake shows without a window waited out.  Markers
    // (a left follow target of zeros) are left out, so a test that sends that
    // target itself cannot use this.
    std::vector<std::string> lines_before_marker() {
        static const double kZeros[7] = {};
        static const std::string kMarker = R"({"service":"left_joint_follow","joints":[0,0,0,0,0,0,0]})";
        size_t follows = 0;
        for (const Request& request : fc_.requests()) follows += request.service == "left_joint_follow" ? 1 : 0;
        EXPECT_TRUE(zelto_joint_follow(handle_, ZELTO_ARM_LEFT, kZeros));
        EXPECT_TRUE(fc_.wait_for_service("left_joint_follow", follows + 1));
        std::vector<std::string> lines;
        for (const std::string& line : fc_.lines()) {
            if (line != kMarker) lines.push_back(line);
        }
        return lines;
    }

    FakeController fc_;
    zelto_handle_t* handle_ = nullptr;
};

}  // namespace zelto::testing

#endif
