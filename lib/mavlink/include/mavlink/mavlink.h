/* MAVLink 2: framing, checksums, the common-set messages used and the link dialect. */
#pragma once

#include "common/mavlink_msg_heartbeat.h"
#include "common/mavlink_msg_param_request_list.h"
#include "common/mavlink_msg_param_request_read.h"
#include "common/mavlink_msg_param_set.h"
#include "common/mavlink_msg_param_value.h"
#include "common/mavlink_msg_rc_channels_override.h"
#include "common/mavlink_msg_statustext.h"
#include "link/mavlink_msg_auth.h"
#include "link/mavlink_msg_auth_result.h"
#include "link/mavlink_msg_bind.h"
#include "link/mavlink_msg_gs_ping.h"
#include "link/mavlink_msg_timestamp.h"
#include "mavlink_enums.h"
#include "mavlink_helpers.h"
#include "mavlink_types.h"
