// Drives one arm through the C++ class: version, controller information,
// joint limits, forward kinematics, a joint move and the tool frame list.
//
//   class_example [controller address]   (default 127.0.0.2)
//
// Exits with status 1 at the first failed call, printing the library's
// reason for it.
#include <cstdio>
#include <string>
#include <vector>

#include "zelto_api.hpp"

namespace {

void print_values(const char* label, const std::vector<double>& values) {
    std::printf("%s:", label);
    for (double v : values) std::printf(" %.4f", v);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : "127.0.0.2";
    zelto::ZeltoApi api;  // its destruction closes every connection
    std::printf("library version %s\n", api.zelto_get_api_version().c_str());

    zelto_handle_t* handle = api.zelto_init(address);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot connect to %s\n", address);
        return 1;
    }
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s failed: %s\n", what, api.zelto_get_last_error(handle).c_str());
        api.zelto_disconnect(handle);
        return 1;
    };
    const zelto_arm_t arm = ZELTO_ARM_LEFT;

    std::string model, software;
    if (!api.zelto_get_controller_info(handle, model, software)) return fail("controller info");
    std::printf("controller %s, software %s\n", model.c_str(), software.c_str());

    double upper[ZELTO_JOINTS_PER_ARM] = {};
    double lower[ZELTO_JOINTS_PER_ARM] = {};
    if (!api.zelto_get_joint_limit(handle, arm, upper, lower)) return fail("joint limits");
    print_values("upper limits", std::vector<double>(upper, upper + ZELTO_JOINTS_PER_ARM));
    print_values("lower limits", std::vector<double>(lower, lower + ZELTO_JOINTS_PER_ARM));

    // The middle of the limits is a pose every arm can reach.
    std::vector<double> joints;
    for (int i = 0; i < ZELTO_JOINTS_PER_ARM; ++i) joints.push_back((upper[i] + lower[i]) / 2);
    std::vector<double> position, euler;
    if (!api.zelto_forward_kinematics(handle, arm, joints, position, euler)) return fail("forward kinematics");
    print_values("tool position", position);
    print_values("tool euler", euler);

    // A controller refuses motion on an arm that is not enabled.
    if (!api.zelto_enable_arm(handle, arm, true)) return fail("enable arm");
    if (!api.zelto_move_joint(handle, arm, joints, 0.2, 0.2, true)) return fail("joint move");
    std::printf("moved to the middle of the limits\n");

    std::vector<std::string> frames;
    if (!api.zelto_get_all_tool_frames(handle, arm, frames)) return fail("tool frame list");
    std::printf("%zu tool frames:", frames.size());
    for (const std::string& name : frames) std::printf(" %s", name.c_str());
    std::printf("\n");

    api.zelto_disconnect(handle);
    return 0;
}
