/*
 * Converts an arm model file into the JSON text served to the page. The simulator's parser fills a
 * parameter struct, which is copied into a cJSON tree, printed and released; the default path
 * comes from the shared data-file search.
 */
#include "view_model.h"

#include <cjson/cJSON.h>

#include <cstdlib>

#include "model_file.h"
#include "view_files.h"

namespace zelto::cli {

bool load_view_model(const std::string& path, std::string& json, std::string& error) {
    zelto::sim::ArmParameters parameters;
    // The parser writes its own message to `error`; `json` is untouched on this and the other
    // failure path.
    if (!zelto::sim::load_model_file(path, parameters, error)) {
        return false;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "path", path.c_str());
    cJSON* joints = cJSON_AddArrayToObject(root, "joints");
    cJSON* home = cJSON_AddArrayToObject(root, "home");
    for (std::size_t i = 0; i < zelto::sim::kJointCount; ++i) {
        const zelto::sim::DhJoint& row = parameters.joints[i];
        cJSON* joint = cJSON_CreateObject();
        cJSON_AddNumberToObject(joint, "a", row.a);
        cJSON_AddNumberToObject(joint, "alpha", row.alpha);
        cJSON_AddNumberToObject(joint, "d", row.d);
        cJSON_AddNumberToObject(joint, "theta", row.theta);
        cJSON_AddNumberToObject(joint, "lower", parameters.limits.lower[i]);
        cJSON_AddNumberToObject(joint, "upper", parameters.limits.upper[i]);
        // The array takes ownership of the joint, so deleting root later frees it too.
        cJSON_AddItemToArray(joints, joint);
        cJSON_AddItemToArray(home, cJSON_CreateNumber(parameters.home[i]));
    }
    // The printed text is a separate allocation that outlives the tree and needs its own free().
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (text == nullptr) {
        error = "out of memory";
        return false;
    }
    json = text;
    std::free(text);
    return true;
}

std::string default_view_model_path() { return installed_data_path("arm7.dh", ZELTO_INSTALLED_DATA_DIR); }

}  // namespace zelto::cli
