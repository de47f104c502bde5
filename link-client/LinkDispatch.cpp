#include "LinkDispatch.h"

#include "MavlinkLink.h"

namespace dispatch {

bool needsTargetComponent(uint32_t id) {
    return id == mav::kParamRequestRead || id == mav::kParamRequestList || id == mav::kParamSet;
}

bool needsAuthResult(uint32_t id) { return id == mav::kAuthResult; }

Action decide(const Message& m) {
    switch (m.id) {
        // The client's own messages never reach the flight controller. One it cannot
        // vouch for is dropped; the session ones count only from the server, as a
        // viewer's telemetry comes in on the relay.
        case mav::kTimestamp:
            return m.verified && m.source == Source::Server ? Action::KeepTimestamp : Action::Drop;
        case mav::kAuthResult:
            if (!m.verified || m.source != Source::Server) return Action::Drop;
            return m.authResult == 2 ? Action::ResendAuth : Action::Accept;
        case mav::kHp:
            return m.verified ? Action::AnnounceHp : Action::Drop;
        default:
            break;
    }
    // Anything else the client acts on only when its checksum verifies against the
    // definition it knows; otherwise it goes on unchanged and the flight controller
    // checks it against its own.
    if (!m.verified) return Action::Forward;
    const bool own = m.targetComponent == mav::kOwnComponent;
    switch (m.id) {
        case mav::kRcChannelsOverride:
            return Action::RcOverride;
        case mav::kParamRequestRead:
            return own ? Action::AnswerParamRead : Action::Forward;
        case mav::kParamRequestList:
            return own ? Action::AnswerParamList : Action::Forward;
        case mav::kParamSet:
            // The client has no settable parameters.
            return own ? Action::Drop : Action::Forward;
        default:
            return Action::Forward;
    }
}

}  // namespace dispatch
