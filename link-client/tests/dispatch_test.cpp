#include "LinkDispatch.h"

#include <gtest/gtest.h>

#include "MavlinkLink.h"

namespace {

using dispatch::Action;
using dispatch::Source;

TEST(Dispatch, OneTableOfIdChecksumSourceAndTarget) {
    constexpr bool ok = true, bad = false;
    const auto S = Source::Server, R = Source::Relay, O = Source::RcOverride;
    struct Case {
        uint32_t id;
        bool verified;
        Source source;
        uint8_t target;
        uint8_t result;
        Action action;
    };
    const Case cases[] = {
        {mav::kRcChannelsOverride, ok, O, 0, 0, Action::RcOverride},
        {mav::kRcChannelsOverride, ok, R, 0, 0, Action::RcOverride},
        {mav::kRcChannelsOverride, bad, S, 0, 0, Action::Forward},
        {mav::kParamRequestRead, ok, S, 191, 0, Action::AnswerParamRead},
        {mav::kParamRequestRead, ok, R, 191, 0, Action::AnswerParamRead},
        {mav::kParamRequestRead, ok, S, 1, 0, Action::Forward},
        {mav::kParamRequestRead, bad, S, 191, 0, Action::Forward},
        {mav::kParamRequestList, ok, S, 191, 0, Action::AnswerParamList},
        {mav::kParamRequestList, ok, S, 1, 0, Action::Forward},
        {mav::kParamSet, ok, S, 191, 0, Action::Drop},
        {mav::kParamSet, ok, R, 191, 0, Action::Drop},
        {mav::kParamSet, ok, S, 1, 0, Action::Forward},
        {mav::kParamSet, bad, S, 191, 0, Action::Forward},
        {mav::kTimestamp, ok, S, 0, 0, Action::KeepTimestamp},
        {mav::kTimestamp, bad, S, 0, 0, Action::Drop},
        {mav::kTimestamp, ok, R, 0, 0, Action::Drop},
        {mav::kHp, ok, S, 0, 0, Action::AnnounceHp},
        {mav::kHp, ok, R, 0, 0, Action::AnnounceHp},
        {mav::kHp, bad, S, 0, 0, Action::Drop},
        {mav::kAuthResult, ok, S, 0, 0, Action::Accept},
        {mav::kAuthResult, ok, S, 0, 1, Action::Accept},
        {mav::kAuthResult, ok, S, 0, 2, Action::ResendAuth},
        {mav::kAuthResult, bad, S, 0, 0, Action::Drop},
        {mav::kAuthResult, ok, R, 0, 0, Action::Drop},
        {mav::kAuthResult, ok, R, 0, 2, Action::Drop},
        {mav::kHeartbeat, bad, S, 0, 0, Action::Forward},
        {mav::kHeartbeat, ok, R, 0, 0, Action::Forward},
        {76, bad, S, 0, 0, Action::Forward},  // COMMAND_LONG
        {mav::kAuth, ok, S, 0, 0, Action::Forward},
        {mav::kBind, bad, R, 0, 0, Action::Forward},
    };
    for (const Case& c : cases) {
        dispatch::Message m{c.id, c.verified, c.source, c.target, c.result};
        EXPECT_EQ(dispatch::decide(m), c.action)
            << "id " << c.id << " verified " << c.verified << " source "
            << static_cast<int>(c.source) << " target " << int(c.target) << " result "
            << int(c.result);
    }
}

}  // namespace
