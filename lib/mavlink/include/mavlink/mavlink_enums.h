/* Values of the common set's enumerations that the link client uses. */
#pragma once

#define MAV_TYPE_ONBOARD_CONTROLLER 18
#define MAV_AUTOPILOT_INVALID 8
#define MAV_STATE_ACTIVE 4
#define MAV_COMP_ID_ONBOARD_COMPUTER 191
#define MAV_PARAM_TYPE_UINT8 1
#define MAV_SEVERITY_INFO 6
