/**
 * @file zelto/client.hpp
 * @brief The C++ client layer: one include for all of it (an addition
 *        beside zelto_api.hpp, which stays as it is).
 *
 * - zelto::client::Controller (controller.hpp): one connection, move-only,
 *   closes itself; operations return values and throw Error subclasses.
 * - Subscriptions (subscriptions.hpp), run_at_rate() and Ticker
 *   (rate_loop.hpp) with their real-time options (realtime.hpp), Recording
 *   of state fields beside the targets sent (recorder.hpp, targets.hpp),
 *   value types (types.hpp) and exceptions (error.hpp).
 *
 * Header-only over the flat interface (zelto_api.h, zelto_failure.h,
 * zelto_command_only.h, zelto_state_listener.h): it links against libzelto_api or
 * libzelto_api_object alike, adds no exported symbol to either, and the
 * Python module, which links libzelto_api, binds the same code.
 */
#ifndef ZELTO_CLIENT_HPP
#define ZELTO_CLIENT_HPP

#include "zelto/client/controller.hpp"
#include "zelto/client/error.hpp"
#include "zelto/client/rate_loop.hpp"
#include "zelto/client/realtime.hpp"
#include "zelto/client/recorder.hpp"
#include "zelto/client/subscriptions.hpp"
#include "zelto/client/targets.hpp"
#include "zelto/client/types.hpp"

#endif
