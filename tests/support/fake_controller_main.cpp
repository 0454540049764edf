// The tests' fake controller as a program, for script tests:
//
//   fake_controller ADDRESS [SCRIPT]
//
// SCRIPT holds one JSON object per line:
//   {"expect": SERVICE, "reply": TEXT}  a step: answers one request of SERVICE,
//                                       in turn (no "reply": answers nothing;
//                                       "connection": N, only on the Nth
//                                       connection accepted, from 0)
//   {"on": SERVICE, "reply": TEXT}      answers every request of SERVICE
//   {"otherwise": TEXT}                 answers every request nothing else does
// A reply is TEXT and a line end, with "$service" replaced by the request's
// service.  TEXT is written as it stands, bytes that are not UTF-8 included.
//
// It prints "listening" once both ports are bound, then each request as
// {"t":SECONDS,"line":TEXT}, SECONDS on the monotonic clock.  It stops when
// its standard input ends, and exits with 1 when scripted steps were never
// used (naming them on standard error), 2 on a bad script.
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fake_controller.h"

namespace {

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;

std::string with_service(std::string text, const std::string& service) {
    const std::string name = "$service";
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + service.size())) {
        text.replace(at, name.size(), service);
    }
    return text + "\n";
}

Response reply_to(const std::string& text, const std::string& service) {
    return Response::raw(with_service(text, service));
}

// One script line into the fake; false when it means nothing.
bool apply(FakeController& fake, const std::string& line, std::shared_ptr<std::string>& otherwise) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> tree(cJSON_Parse(line.c_str()), &cJSON_Delete);
    if (!tree) return false;
    const char* reply = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "reply"));
    if (const char* service = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "expect"))) {
        const cJSON* connection = cJSON_GetObjectItemCaseSensitive(tree.get(), "connection");
        if (connection != nullptr && !cJSON_IsNumber(connection)) return false;
        fake.expect(service, reply ? reply_to(reply, service) : Response::none(),
                    connection != nullptr ? connection->valueint : -1);
        return true;
    }
    if (const char* service = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "on"))) {
        if (!reply) return false;
        fake.on(service, reply_to(reply, service));
        return true;
    }
    if (const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "otherwise"))) {
        otherwise = std::make_shared<std::string>(text);
        return true;
    }
    return false;
}

std::string request_line(const Request& request) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> out(cJSON_CreateObject(), &cJSON_Delete);
    const double seconds = std::chrono::duration<double>(request.received.time_since_epoch()).count();
    cJSON_AddNumberToObject(out.get(), "t", seconds);
    cJSON_AddStringToObject(out.get(), "line", request.line.c_str());
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(out.get()), &cJSON_free);
    return text ? text.get() : "{}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fake_controller ADDRESS [SCRIPT]\n");
        return 2;
    }
    std::unique_ptr<FakeController> fake;
    try {
        fake = std::make_unique<FakeController>(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake_controller: %s\n", error.what());
        return 2;
    }
    std::shared_ptr<std::string> otherwise;
    if (argc == 3) {
        std::ifstream script(argv[2], std::ios::binary);
        if (!script) {
            std::fprintf(stderr, "fake_controller: cannot read %s\n", argv[2]);
            return 2;
        }
        std::string line;
        for (int number = 1; std::getline(script, line); ++number) {
            if (line.empty()) continue;
            if (!apply(*fake, line, otherwise)) {
                std::fprintf(stderr, "fake_controller: %s:%d: not a script line: %s\n", argv[2], number, line.c_str());
                return 2;
            }
        }
    }
    if (otherwise) {
        fake->set_fallback([otherwise](const Request& request) { return reply_to(*otherwise, request.service); });
    }
    fake->set_observer([](const Request& request) {
        std::printf("%s\n", request_line(request).c_str());
        std::fflush(stdout);
    });
    std::printf("listening\n");
    std::fflush(stdout);

    // Until the test closes our standard input (bounded by the test's own
    // time-out, which closes it by ending).
    std::string ignored;
    while (std::getline(std::cin, ignored)) {}
    const std::vector<std::string> unused = fake->unused_steps();
    fake.reset();
    return unused.empty() ? 0 : 1;
}
