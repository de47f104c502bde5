// What the dispatcher does with one message, decided without sockets: from its id,
// whether its checksum verified, where it came from and whom it is for.
#pragma once

#include <cstdint>

namespace dispatch {

enum class Source { Server, Relay, RcOverride };

enum class Action {
    Forward,          // to the flight controller unchanged
    RcOverride,       // to the flight controller, and its channels to the CRSF output
    AnswerParamRead,  // PARAM_VALUE for the requested index or name
    AnswerParamList,  // PARAM_VALUE 0 and the status report
    KeepTimestamp,    // the payload becomes the last TIMESTAMP
    AnnounceHp,       // "HP from GS recv"
    ResendAuth,       // AUTH_RESULT 2
    Accept,           // any other AUTH_RESULT: the session is CONNECTED
    Drop,             // nothing at all
};

struct Message {
    uint32_t id;
    bool verified;
    Source source;
    uint8_t targetComponent;  // of PARAM_REQUEST_READ, PARAM_REQUEST_LIST and PARAM_SET
    uint8_t authResult;       // of AUTH_RESULT
};

// Whether the dispatcher reads `targetComponent` or `authResult` of this id.
bool needsTargetComponent(uint32_t id);
bool needsAuthResult(uint32_t id);

Action decide(const Message& m);

}  // namespace dispatch
