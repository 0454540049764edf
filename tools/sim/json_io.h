// Reading request members and writing reply members with cJSON.
#ifndef ZELTO_TOOLS_SIM_JSON_IO_H
#define ZELTO_TOOLS_SIM_JSON_IO_H

#include <cjson/cJSON.h>

#include <cstddef>
#include <kdl/frames.hpp>
#include <string>
#include <vector>

#include "joints.h"

namespace zelto::sim {

// An array member of exactly `count` finite numbers.
bool read_numbers(const cJSON* object, const char* key, std::size_t count, std::vector<double>& out);
bool read_joints(const cJSON* object, const char* key, Joints& out);
// An object member with finite numbers "x", "y" and "z".
bool read_xyz(const cJSON* object, const char* key, double& x, double& y, double& z);
// A finite number member; `fallback` when the member is absent.  False when
// the member is present but is not a finite number.
bool read_number_or(const cJSON* object, const char* key, double fallback, double& out);
// A string member.
const char* read_string(const cJSON* object, const char* key);

// "position" and "euler" (roll, pitch, yaw) of a frame.
void add_pose(cJSON* object, const KDL::Frame& frame);
void add_joints(cJSON* object, const char* key, const Joints& values);

// The object printed on one line with its line end; releases the object.
std::string to_line(cJSON* object);

}  // namespace zelto::sim

#endif
